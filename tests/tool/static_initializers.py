#!/usr/bin/env python3
"""Checks that nothing of Kestrin's own runs before main in a statically linked tool.

Every entry of the binary's .init_array and .preinit_array must be the C start-up's frame_dummy or
an initialiser of a C++ run-time translation unit (libstdc++'s sources end in ".cc"; Kestrin's in
".cpp" or ".c"). Anything else is code that runs before the tool has reset its inherited state.
"""
import re
import struct
import subprocess
import sys


def sections(binary):
    out = subprocess.run(["readelf", "-W", "-S", binary], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.search(r"\]\s+(\.\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
        if m:
            found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16))
    return found


def symbols(binary):
    out = subprocess.run(["nm", binary], check=True, capture_output=True, text=True).stdout
    names = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            names.setdefault(int(parts[0], 16), []).append(parts[2])
    return names


def allowed(name):
    return name == "frame_dummy" or re.fullmatch(r"_GLOBAL__sub_I_.+\.cc", name) is not None


def main(binary):
    table = sections(binary)
    names = symbols(binary)
    with open(binary, "rb") as f:
        image = f.read()
    problems = []
    for section in (".preinit_array", ".init_array"):
        if section not in table:
            continue
        _, offset, size = table[section]
        for (pointer,) in struct.iter_unpack("<Q", image[offset:offset + size]):
            candidates = names.get(pointer, [])
            if not any(allowed(n) for n in candidates):
                problems.append(f"{section}: {hex(pointer)} {' '.join(candidates) or '(no symbol)'}")
    for p in problems:
        print(f"{binary}: runs before main: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(max(main(binary) for binary in sys.argv[1:]))
