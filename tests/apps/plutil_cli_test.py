#!/usr/bin/env python3
"""Command-line behaviour of kestrin-plutil: exit codes, one-line errors, in-place conversion."""
import os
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

    def test_print(self):
        result = run("-p", self.file("in.plist", GOOD))
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, b'{\n  "a" => "x & y"\n  "b" => 2\n}\n')


if __name__ == "__main__":
    PLUTIL = sys.argv.pop(1)
    unittest.main(verbosity=1)
