#!/usr/bin/env python3
"""Interoperation with python's plistlib over a seeded random corpus.

For each case plistlib writes a random property list as XML and as binary. kestrin-plutil must
accept both (-lint), print the XML one (-p), and convert each of them to XML and to binary; plistlib
reads every document we wrote and the values must be equal (reals bit for bit, dates to the second).
Converting between our own formats this way checks each of our readers and writers against plistlib
on its own: their binary through our reader to our XML, their XML through our reader to our binary.
Lists that JSON can carry (no dates, data, non-finite reals) also go through -convert json to python's
json module; the others must be refused with one line.
"""
import argparse
import datetime
import json
import math
import os
import plistlib
import random
import struct
import subprocess
import sys
import tempfile

ALPHABET = (
    "abcdefghijklmnopqrstuvwxyz ABC 0123456789 &<>\"'\t\n]]> é ß Ω 中文 🙂 \u00a0\u2028"
)


def random_string(rng):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randrange(0, 24)))


def random_float(rng):
    pick = rng.randrange(10)
    if pick == 0:
        return rng.choice([0.0, -0.0, math.inf, -math.inf, 5e-324, 1.7976931348623157e308])
    if pick < 4:
        return rng.uniform(-1e6, 1e6)
    while True:
        value = struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0]
        if not math.isnan(value):
            return value


def random_int(rng):
    pick = rng.randrange(6)
    if pick == 0:
        return rng.choice([0, -1, -(1 << 63), (1 << 63) - 1, 1 << 63, (1 << 64) - 1])
    if pick == 1:
        return rng.randrange(-(1 << 63), 1 << 64)
    return rng.randrange(-1000, 100000)


def random_date(rng):
    start = datetime.datetime(1, 1, 1)
    return start + datetime.timedelta(seconds=rng.randrange(0, 315537897599))


def random_scalar(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return random_string(rng)
    if kind == 1:
        return random_int(rng)
    if kind == 2:
        return random_float(rng)
    if kind == 3:
        return rng.random() < 0.5
    if kind == 4:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 80)))
    return random_date(rng)


def random_value(rng, depth):
    if depth > 5 or rng.random() < 0.45:
        return random_scalar(rng)
    if rng.random() < 0.5:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(0, 6))}


def same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) is type(b) and a == b


def json_compatible(value):
    if isinstance(value, (bytes, datetime.datetime)):
        return False
    if isinstance(value, float):
        return math.isfinite(value)
    if isinstance(value, list):
        return all(json_compatible(v) for v in value)
    if isinstance(value, dict):
        return all(json_compatible(v) for v in value.values())
    return True


def run(plutil, *args):
    return subprocess.run([plutil, *args], capture_output=True, timeout=60)


def check_case(plutil, folder, value, theirs):
    """The first problem with one case, or None."""
    for name, path in theirs.items():
        lint = run(plutil, "-lint", path)
        if lint.returncode != 0 or not lint.stdout.endswith(b": OK\n"):
            return f"lint refused plistlib's {name} document: " + lint.stdout.decode(errors="replace")
    printed = run(plutil, "-p", theirs["xml"])
    if printed.returncode != 0:
        return "print failed: " + printed.stderr.decode(errors="replace")
    for source, path in theirs.items():
        # What plistlib itself reads from its document: its binary writer shares equal scalars, and
        # python's 0.0 == -0.0 makes it write one of the two for both.
        with open(path, "rb") as f:
            expected = plistlib.load(f)
        for target in ("xml1", "binary1"):
            ours = os.path.join(folder, "ours." + target)
            convert = run(plutil, "-convert", target, "-o", ours, path)
            if convert.returncode != 0:
                return f"convert {source} to {target} failed: " + convert.stderr.decode(errors="replace")
            with open(ours, "rb") as f:
                back = plistlib.load(f)
            if not same(expected, back):
                return f"values differ after our {source} to {target} conversion"
    converted = run(plutil, "-convert", "json", "-o", "-", theirs["binary"])
    if json_compatible(value):
        if converted.returncode != 0:
            return "convert to json failed: " + converted.stderr.decode(errors="replace")
        if not same(expected, json.loads(converted.stdout)):
            return "values differ after our conversion to json"
    elif converted.returncode == 0 or converted.stderr.count(b"\n") != 1:
        return "convert to json did not refuse with one line: " + converted.stderr.decode(errors="replace")
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plutil", required=True)
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--cases", type=int, default=200)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for case in range(args.cases):
            value = {"case": case, "value": random_value(rng, 0)}
            sort_keys = rng.random() < 0.5
            theirs = {}
            for fmt, name in ((plistlib.FMT_XML, "xml"), (plistlib.FMT_BINARY, "binary")):
                theirs[name] = os.path.join(folder, "theirs." + name)
                with open(theirs[name], "wb") as f:
                    plistlib.dump(value, f, fmt=fmt, sort_keys=sort_keys)
            problem = check_case(args.plutil, folder, value, theirs)
            if problem:
                failures += 1
                print(f"case {case}: {problem.strip()}")
                if failures == 1:
                    with open(theirs["xml"], "rb") as f:
                        print(f.read().decode(errors="replace")[:4000])
    print(f"{args.cases - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
