#!/usr/bin/env python3
"""Interoperation with python's plistlib over a seeded random corpus.

For each case plistlib writes a random property list; kestrin-plutil reads it and writes it again
(-convert xml1); plistlib reads our document back and the values must be equal (dates to the second).
kestrin-plutil -lint must accept every plistlib document, and -p must print it.
"""
import argparse
import datetime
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


def run(plutil, *args):
    return subprocess.run([plutil, *args], capture_output=True, timeout=60)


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
            theirs = os.path.join(folder, "theirs.plist")
            ours = os.path.join(folder, "ours.plist")
            with open(theirs, "wb") as f:
                plistlib.dump(value, f, fmt=plistlib.FMT_XML, sort_keys=rng.random() < 0.5)
            lint = run(args.plutil, "-lint", theirs)
            convert = run(args.plutil, "-convert", "xml1", "-o", ours, theirs)
            printed = run(args.plutil, "-p", theirs)
            problem = None
            if lint.returncode != 0 or not lint.stdout.endswith(b": OK\n"):
                problem = "lint refused plistlib's document: " + lint.stdout.decode(errors="replace")
            elif convert.returncode != 0:
                problem = "convert failed: " + convert.stderr.decode(errors="replace")
            elif printed.returncode != 0:
                problem = "print failed: " + printed.stderr.decode(errors="replace")
            else:
                with open(ours, "rb") as f:
                    back = plistlib.load(f)
                if not same(value, back):
                    problem = "values differ after our round trip"
            if problem:
                failures += 1
                print(f"case {case}: {problem.strip()}")
                if failures == 1:
                    with open(theirs, "rb") as f:
                        print(f.read().decode(errors="replace")[:4000])
    print(f"{args.cases - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
