#!/usr/bin/env python3
"""kestrin-plutil's key-path commands: -extract, -replace, -insert and -remove over a table of files,
key paths, types and formats, their one-line errors, and how edited files are written back."""
import base64
import datetime
import json
import os
import plistlib
import subprocess
import sys
import tempfile
import unittest

PLUTIL = None

SAMPLE = {
    "name": "x & y",
    "n": -42,
    "big": 18446744073709551615,
    "r": 0.1,
    "d": datetime.datetime(2020, 2, 29, 12, 34, 56),
    "b": b"\x00\x01\x02\x03",
    "t": True,
    "f": False,
    "a.b": "dotted",
    "back\\slash": "escaped",
    "7": "digits as a key",
    "list": ["zero", {"k": "v"}, [1, 2]],
    "nest": {"inner": {"leaf": 1}},
    "empty": {},
}


def run(*args, stdin=b""):
    return subprocess.run([PLUTIL, *args], input=stdin, capture_output=True, timeout=30)


class KeyPathTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.path = os.path.join(self.folder.name, "sample.plist")
        self.write(SAMPLE)

    def write(self, value):
        with open(self.path, "wb") as f:
            plistlib.dump(value, f, fmt=plistlib.FMT_XML)

    def read(self):
        with open(self.path, "rb") as f:
            return plistlib.load(f)

    def assert_one_line_error(self, result, message):
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(), message + "\n")

    def test_extract_raw(self):
        cases = [
            ("name", "x & y"),
            ("n", "-42"),
            ("big", "18446744073709551615"),
            ("r", "0.1"),
            ("d", "2020-02-29T12:34:56Z"),
            ("b", "AAECAw=="),
            ("t", "true"),
            ("f", "false"),
            ("a\\.b", "dotted"),
            ("back\\\\slash", "escaped"),
            ("back\\slash", "escaped"),  # a backslash before anything else is itself
            ("7", "digits as a key"),  # in a dictionary an all-digit component is a key
            ("list.0", "zero"),
            ("list.1.k", "v"),
            ("list.2.1", "2"),
            ("nest.inner.leaf", "1"),
            ("nul", "a\0b\u00e9"),  # the whole string, past a U+0000, in UTF-8
        ]
        # Binary, since XML cannot carry U+0000.
        with open(self.path, "wb") as f:
            plistlib.dump({**SAMPLE, "nul": "a\0b\u00e9"}, f, fmt=plistlib.FMT_BINARY)
        for keypath, expected in cases:
            with self.subTest(keypath=keypath):
                result = run("-extract", keypath, "raw", self.path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.decode(), expected + "\n")

    def test_extract_xml1_gives_a_document_of_the_value(self):
        for keypath, value in [("nest", SAMPLE["nest"]), ("list", SAMPLE["list"]), ("empty", {}),
                               ("d", SAMPLE["d"]), ("b", SAMPLE["b"]), ("name", "x & y")]:
            with self.subTest(keypath=keypath):
                result = run("-extract", keypath, "xml1", self.path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(plistlib.loads(result.stdout), value)

    def test_lookup_errors_name_the_key(self):
        p = self.path
        cases = [
            ("missing", f'key path "missing": no key "missing" in the root'),
            ("nest.x.leaf", f'key path "nest.x.leaf": no key "x" in "nest"'),
            ("nest.inner.leaf.z", f'key path "nest.inner.leaf.z": "leaf" is an integer, not a dictionary or array'),
            ("name.z", f'key path "name.z": "name" is a string, not a dictionary or array'),
            ("list.3", f'key path "list.3": index 3 is out of range of the array "list" (3 elements)'),
            ("list.x", f'key path "list.x": "x" is no index into the array "list"'),
            ("list.-1", f'key path "list.-1": "-1" is no index into the array "list"'),
            ("a.b", f'key path "a.b": no key "a" in the root'),
        ]
        for keypath, message in cases:
            with self.subTest(keypath=keypath):
                self.assert_one_line_error(run("-extract", keypath, "raw", p), f"kestrin-plutil: {p}: {message}")
        self.assert_one_line_error(
            run("-extract", "list", "raw", p),
            f'kestrin-plutil: {p}: key path "list": the value is an array; raw prints only strings, numbers, '
            "booleans, dates and data")

    def test_edits(self):
        date = datetime.datetime(2021, 1, 2, 3, 4, 5)
        cases = [
            # (arguments before FILE, the change to SAMPLE)
            (("-replace", "name", "-string", "new"), lambda s: s.update(name="new")),
            (("-replace", "added", "-integer", "0x10"), lambda s: s.update(added=16)),
            (("-replace", "nest.inner.leaf", "-float", "2.5"), lambda s: s["nest"]["inner"].update(leaf=2.5)),
            (("-replace", "nest.inner.when", "-date", "2021-01-02T03:04:05Z"),
             lambda s: s["nest"]["inner"].update(when=date)),
            (("-replace", "b", "-data", "aGVs bG8="), lambda s: s.update(b=b"hello")),
            (("-replace", "t", "-bool", "NO"), lambda s: s.update(t=False)),
            (("-replace", "list.1.k", "-xml", "<array><integer>1</integer></array>"),
             lambda s: s["list"][1].update(k=[1])),
            (("-replace", "list.0", "-string", "first"), lambda s: s["list"].__setitem__(0, "first")),
            (("-replace", "a\\.b", "-string", "still dotted"), lambda s: s.update({"a.b": "still dotted"})),
            (("-insert", "nest.other", "-integer", "-5"), lambda s: s["nest"].update(other=-5)),
            (("-insert", "list.0", "-string", "new first"), lambda s: s["list"].insert(0, "new first")),
            (("-insert", "list.3", "-bool", "true"), lambda s: s["list"].append(True)),
            (("-insert", "list.2.0", "-integer", "0"), lambda s: s["list"][2].insert(0, 0)),
            (("-remove", "nest.inner.leaf"), lambda s: s["nest"]["inner"].pop("leaf")),
            (("-remove", "list.1"), lambda s: s["list"].pop(1)),
            (("-remove", "list.1.k"), lambda s: s["list"][1].pop("k")),
            (("-remove", "nest"), lambda s: s.pop("nest")),
        ]
        for args, change in cases:
            with self.subTest(args=args):
                self.write(SAMPLE)
                result = run(*args, self.path)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                expected = plistlib.loads(plistlib.dumps(SAMPLE))
                change(expected)
                self.assertEqual(self.read(), expected)

    def test_edit_errors_name_the_key_and_leave_the_file_alone(self):
        p = self.path
        cases = [
            (("-replace", "nest.x.leaf", "-integer", "1"), f'{p}: key path "nest.x.leaf": no key "x" in "nest"'),
            (("-replace", "name.z", "-integer", "1"),
             f'{p}: key path "name.z": "name" is a string, not a dictionary or array'),
            (("-insert", "nest.inner.leaf", "-integer", "1"),
             f'{p}: key path "nest.inner.leaf": key "leaf" already exists in "inner"'),
            (("-insert", "list.4", "-integer", "1"),
             f'{p}: key path "list.4": index 4 is out of range of the array "list" (3 elements)'),
            (("-replace", "list.3", "-integer", "1"),
             f'{p}: key path "list.3": index 3 is out of range of the array "list" (3 elements)'),
            (("-remove", "nest.inner.gone"), f'{p}: key path "nest.inner.gone": no key "gone" in "inner"'),
            (("-remove", "missing.gone"), f'{p}: key path "missing.gone": no key "missing" in the root'),
            (("-remove", "list.x"), f'{p}: key path "list.x": "x" is no index into the array "list"'),
            (("-replace", "n", "-integer", "abc"), "-integer: 'abc' is not an integer (see --help)"),
            (("-replace", "n", "-integer", "99999999999999999999"),
             "-integer: '99999999999999999999' is not an integer (see --help)"),
            (("-replace", "n", "-float", "1e400"), "-float: '1e400' is not a float (see --help)"),
            (("-replace", "n", "-date", "2021-02-30T00:00:00Z"),
             "-date: '2021-02-30T00:00:00Z' is not a date (YYYY-MM-DDTHH:MM:SSZ) (see --help)"),
            (("-replace", "n", "-data", "abc"), "-data: 'abc' is not base64 (see --help)"),
            (("-replace", "n", "-data", "</data><string>x"), "-data: '</data><string>x' is not base64 (see --help)"),
            (("-replace", "n", "-bool", "maybe"),
             "-bool: 'maybe' is not a boolean (true, false, yes, no, 1 or 0) (see --help)"),
            (("-replace", "n", "-text", "x"),
             "unknown type '-text' (-bool, -integer, -float, -string, -date, -data, -xml or -json) (see --help)"),
            (("-replace", "n", "-integer"), "-replace takes KEYPATH -TYPE VALUE FILE (see --help)"),
            (("-remove",), "-remove takes KEYPATH FILE (see --help)"),
        ]
        with open(p, "rb") as f:
            before = f.read()
        for args, message in cases:
            with self.subTest(args=args):
                file_args = () if "(see --help)" in message and "takes" in message else (p,)
                self.assert_one_line_error(run(*args, *file_args), "kestrin-plutil: " + message)
                with open(p, "rb") as f:
                    self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(self.folder.name), ["sample.plist"])
        self.assert_one_line_error(run("-extract", "n", "yaml", p),
                                   "kestrin-plutil: unsupported format 'yaml' (xml1, json or raw) (see --help)")
        missing = os.path.join(self.folder.name, "missing.plist")
        self.assert_one_line_error(run("-remove", "n", missing),
                                   f"kestrin-plutil: {missing}: No such file or directory")

    def test_edits_replace_the_file_whole_and_keep_its_mode(self):
        os.chmod(self.path, 0o640)
        before = os.stat(self.path)
        self.assertEqual(run("-replace", "n", "-integer", "1", self.path).returncode, 0)
        after = os.stat(self.path)
        self.assertNotEqual(before.st_ino, after.st_ino)  # a new file renamed over the old one
        self.assertEqual(after.st_mode & 0o7777, 0o640)
        self.assertEqual(os.listdir(self.folder.name), ["sample.plist"])
        self.assertEqual(self.read()["n"], 1)

    def test_standard_input_and_output(self):
        document = plistlib.dumps({"a": [1, {"b": "c"}]})
        self.assertEqual(run("-extract", "a.1.b", "raw", "-", stdin=document).stdout, b"c\n")
        result = run("-insert", "a.0", "-string", "s", "-", stdin=document)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(plistlib.loads(result.stdout), {"a": ["s", 1, {"b": "c"}]})

    def test_json_values_and_output(self):
        result = run("-extract", "list", "json", self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), SAMPLE["list"])
        self.assertTrue(result.stdout.endswith(b"\n"))
        self.assertEqual(run("-extract", "name", "json", self.path).stdout, b'"x & y"\n')
        self.assertEqual(run("-replace", "j", "-json", '{"a": [1, 2.5, "s", true]}', self.path).returncode, 0)
        self.assertEqual(self.read()["j"], {"a": [1, 2.5, "s", True]})
        result = run("-extract", "d", "json", self.path)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(f'kestrin-plutil: {self.path}: key path "d": '.encode()))
        self.assertEqual(result.stderr.count(b"\n"), 1)
        result = run("-replace", "j", "-json", "{nope", self.path)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.startswith(b"kestrin-plutil: -json: the -json value is not JSON: "))
        self.assertEqual(result.stderr.count(b"\n"), 1)

    def test_edits_keep_the_files_format(self):
        for fmt in [plistlib.FMT_BINARY, plistlib.FMT_XML]:
            with self.subTest(fmt=fmt):
                with open(self.path, "wb") as f:
                    plistlib.dump(SAMPLE, f, fmt=fmt)
                self.assertEqual(run("-extract", "list.1.k", "raw", self.path).stdout, b"v\n")
                result = run("-replace", "list.1.k", "-string", "w", self.path)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                with open(self.path, "rb") as f:
                    document = f.read()
                self.assertEqual(document.startswith(b"bplist00"), fmt == plistlib.FMT_BINARY)
                self.assertEqual(plistlib.loads(document)["list"][1]["k"], "w")
        with open(self.path, "w") as f:
            json.dump({"a": {"b": [1]}}, f)
        self.assertEqual(run("-insert", "a.b.1", "-integer", "2", self.path).returncode, 0)
        with open(self.path, "rb") as f:
            self.assertEqual(json.loads(f.read()), {"a": {"b": [1, 2]}})
        # JSON has no dates: the edit fails in one line and the file stays as it was.
        with open(self.path, "rb") as f:
            before = f.read()
        result = run("-replace", "a.when", "-date", "2021-01-01T00:00:00Z", self.path)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.count(b"\n"), 1)
        self.assertTrue(result.stderr.startswith(f"kestrin-plutil: {self.path}: ".encode()))
        with open(self.path, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_help_documents_the_commands(self):
        text = run("--help").stdout.decode()
        for word in ["-extract KEYPATH", "-replace KEYPATH -TYPE VALUE", "-insert KEYPATH", "-remove KEYPATH",
                     "raw", "base64"]:
            self.assertIn(word, text)


if __name__ == "__main__":
    PLUTIL = sys.argv.pop(1)
    unittest.main(verbosity=1)
