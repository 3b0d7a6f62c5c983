#!/usr/bin/env python3
"""Command-line behaviour of kestrin-plutil: exit codes, one-line errors, in-place conversion."""
import datetime
import os
import plistlib
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

PLUTIL = None

GOOD = b"""<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>b</key><integer>2</integer><key>a</key><string>x &amp; y</string></dict></plist>
"""

CANONICAL = b"""<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>a</key>
\t<string>x &amp; y</string>
\t<key>b</key>
\t<integer>2</integer>
</dict>
</plist>
"""


def bplist(objects, offset_size=1, ref_size=1, count=None, top=0, table=None):
    """A binary property list made by hand, any trailer field overridable."""
    out = bytearray(b"bplist00")
    offsets = []
    for o in objects:
        offsets.append(len(out))
        out += o
    start = len(out)
    for offset in offsets:
        out += offset.to_bytes(offset_size, "big")
    out += bytes(6) + bytes([offset_size, ref_size])
    out += struct.pack(">QQQ", len(objects) if count is None else count, top, start if table is None else table)
    return bytes(out)


def shared_chain(length):
    """256 nested arrays under the top, and a chain of `length` arrays that holds them again."""
    ref = lambda i: i.to_bytes(2, "big")
    objects = [b"\xA2" + ref(1) + ref(257)] + [b"\xA1" + ref(i + 1) for i in range(1, 256)] + [b"\xA0"]
    objects += [b"\xA1" + ref(258 + i if i + 1 < length else 1) for i in range(length)]
    return bplist(objects, offset_size=2, ref_size=2)


VALID_BINARY = bplist([bytes([0xA2, 1, 2]), b"\x51x", bytes([0x10, 5])])

# Hostile binaries and the one line each must give.
BAD_BINARIES = [
    ("bad-offset", VALID_BINARY[:-35] + bytes([200]) + VALID_BINARY[-34:], "object 0: offset outside the object area"),
    ("cycle", bplist([bytes([0xA2, 1, 0]), b"\x51x"]), "object 0: reference cycle (an object inside itself)"),
    ("truncated-trailer", VALID_BINARY[:-1], "offset-table entries of 0 bytes (1 to 8 allowed)"),
    ("absurd-count", bplist([bytes([0xAF, 0x13]) + (1 << 60).to_bytes(8, "big")]),
     "object 0: count 1152921504606846976 beyond the object area"),
    ("absurd-object-count", bplist([b"\x09"], count=1 << 62),
     "object count 4611686018427387904 beyond the size of the offset table"),
    ("offset-int-size", bplist([b"\x09"], offset_size=1)[:-26] + bytes([9]) + bplist([b"\x09"])[-25:],
     "offset-table entries of 9 bytes (1 to 8 allowed)"),
    ("expanding", bplist([bytes([0xA2, i + 1, i + 1]) for i in range(60)] + [bytes([0x10, 7])]),
     "too large once its shared objects are expanded"),
    ("shared-deep", shared_chain(256), "nesting deeper than 512 levels"),
]


def run(*args, stdin=b""):
    return subprocess.run([PLUTIL, *args], input=stdin, capture_output=True, timeout=30)


class PlutilTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def file(self, name, content):
        path = os.path.join(self.folder.name, name)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_help_and_usage_errors(self):
        self.assertEqual(run("--help").returncode, 0)
        self.assertIn(b"-convert xml1", run("--help").stdout)
        for args in [(), ("-bogus",), ("-convert",), ("-convert", "json", "f"), ("-p",), ("-lint",),
                     ("-convert", "xml1", "-o")]:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count(b"\n"), 1, result.stderr)
                self.assertTrue(result.stderr.startswith(b"kestrin-plutil: "))

    def test_lint_reports_each_file(self):
        good = self.file("good.plist", GOOD)
        bad = self.file("bad.plist", b"<plist><dict><key>a</key></dict></plist>")
        missing = os.path.join(self.folder.name, "missing.plist")
        result = run("-lint", good, bad, missing)
        self.assertEqual(result.returncode, 1)
        lines = result.stdout.decode().splitlines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[0], good + ": OK")
        self.assertTrue(lines[1].startswith(bad + ": ") and not lines[1].endswith("OK"))
        self.assertEqual(lines[2], missing + ": No such file or directory")
        self.assertEqual(run("-lint", good).returncode, 0)

    def test_convert_to_output_and_in_place(self):
        source = self.file("in.plist", GOOD)
        result = run("-convert", "xml1", "-o", "-", source)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, CANONICAL)
        self.assertEqual(run("-convert", "xml1", source).returncode, 0)
        with open(source, "rb") as f:
            self.assertEqual(f.read(), CANONICAL)
        self.assertEqual(run("-convert", "xml1", "-o", "-", "-", stdin=GOOD).stdout, CANONICAL)

    def test_failed_convert_leaves_target_untouched(self):
        source = self.file("bad.plist", b"<plist><integer>99999999999999999999999</integer></plist>")
        target = self.file("target.plist", b"keep me")
        result = run("-convert", "xml1", "-o", target, source)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"kestrin-plutil: " + source.encode() + b": "))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        self.assertEqual(os.listdir(self.folder.name).count("target.plist"), 1)
        self.assertEqual(len(os.listdir(self.folder.name)), 2)

    def test_converts_between_the_three_formats_keeping_the_mode(self):
        source = self.file("in.plist", GOOD)
        os.chmod(source, 0o640)
        self.assertEqual(run("-convert", "binary1", source).returncode, 0)
        with open(source, "rb") as f:
            binary = f.read()
        self.assertTrue(binary.startswith(b"bplist00"))
        self.assertEqual(plistlib.loads(binary), {"a": "x & y", "b": 2})
        self.assertEqual(stat.S_IMODE(os.stat(source).st_mode), 0o640)
        result = run("-convert", "json", "-o", "-", source)
        self.assertEqual(result.stdout, b'{"a":"x & y","b":2}')
        self.assertEqual(run("-convert", "xml1", "-o", "-", "-", stdin=result.stdout).stdout, CANONICAL)
        self.assertEqual(run("-lint", "-", stdin=binary).stdout, b"-: OK\n")

    def test_json_refuses_what_it_cannot_carry(self):
        source = self.file("date.plist", plistlib.dumps({"when": datetime.datetime(2001, 1, 1)}))
        target = self.file("target.json", b"keep me")
        result = run("-convert", "json", "-o", target, source)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"kestrin-plutil: " + source.encode() + b": a date cannot be written as JSON\n")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"keep me")

    def test_hostile_binaries_give_one_line(self):
        for name, content, reason in BAD_BINARIES:
            with self.subTest(name=name):
                path = self.file(name + ".bplist", content)
                for args in (("-lint", path), ("-p", path), ("-convert", "xml1", "-o", "-", path)):
                    result = run(*args)
                    self.assertEqual(result.returncode, 1)
                    output = result.stdout if args[0] == "-lint" else result.stderr
                    self.assertEqual(output.count(b"\n"), 1, output)
                    self.assertTrue(output.endswith(b": " + reason.encode() + b"\n"), output)

    def test_print(self):
        def binary_date(seconds):  # one date object, the seconds since 2001 as a big-endian double
            return bplist([b"\x33" + struct.pack(">d", seconds)])
        cases = [
            ("in.plist", GOOD, b'{\n  "a" => "x & y"\n  "b" => 2\n}\n'),
            ("dates.plist", plistlib.dumps([datetime.datetime(2020, 2, 29, 12, 34, 56), datetime.datetime(1, 1, 1),
                                            datetime.datetime(9999, 12, 31, 23, 59, 59)]),
             b"[\n  0 => 2020-02-29 12:34:56 +0000\n  1 => 0001-01-01 00:00:00 +0000\n"
             b"  2 => 9999-12-31 23:59:59 +0000\n]\n"),
            ("before.bplist", binary_date(-0.5), b"2000-12-31 23:59:59 +0000\n"),
            ("far.bplist", binary_date(1e14), b"3170874-11-07 09:46:40 +0000\n"),
            ("nan.bplist", binary_date(float("nan")), b"nan seconds since 2001-01-01 00:00:00 +0000\n"),
        ]
        for name, content, expected in cases:
            with self.subTest(name=name):
                result = run("-p", self.file(name, content))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, expected)


if __name__ == "__main__":
    PLUTIL = sys.argv.pop(1)
    unittest.main(verbosity=1)
