#!/usr/bin/env python3
"""Checks that the statically linked tool carries the XML property-list codec and no other.

The wire protocol is XML only: the binary and JSON readers and writers, and the errors they make,
are hostile-input code that the privileged tool has no use for. Each binary must define the XML
reader (so that the check sees real symbols) and none of the others.
"""
import re
import subprocess
import sys

REQUIRED = "CFPropertyListCreateFromXMLData"
FORBIDDEN = re.compile(r"cf::binary::|KestrinPropertyList\w*JSON|CFPropertyListCreateWithData|"
                       r"CFPropertyListCreateData|CFErrorCreate")


def main(binaries):
    status = 0
    for binary in binaries:
        out = subprocess.run(["nm", "-C", "--defined-only", binary], check=True, capture_output=True,
                             text=True).stdout
        names = [line.split(maxsplit=2)[-1] for line in out.splitlines() if line.strip()]
        if not any(name == REQUIRED for name in names):
            print(f"{binary}: {REQUIRED} is missing (stripped binary?)")
            status = 1
        for name in names:
            if FORBIDDEN.search(name):
                print(f"{binary}: links {name}")
                status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
