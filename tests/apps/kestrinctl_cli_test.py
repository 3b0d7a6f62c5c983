#!/usr/bin/env python3
"""kestrinctl end to end over the build tree's sandbox (kestrinctl-sandbox: the sandbox helper and
store), as root and as uid 65534: schedule, list shows it with its owner, cancel, list is empty; the
failure classes' messages and exit statuses; rtcwake's spelling.

Usage: kestrinctl_cli_test.py KESTRINCTL LAUNCHER_DECISION STORE SANDBOX"""
import fcntl
import json
import os
import shutil
import subprocess
import sys
import unittest

KESTRINCTL, DECISION, STORE, SANDBOX = sys.argv[1:5]
NOBODY = 65534
TAG = f"org.kestrin.kestrinctl-test.{os.getpid()}"


def run(*args, user=None):
    """kestrinctl's exit status, standard output and standard error."""
    extra = {} if user is None else {"user": user, "group": user, "extra_groups": []}
    done = subprocess.run([KESTRINCTL, *args], capture_output=True, text=True, timeout=120,
                          env={"PATH": "/usr/bin:/bin", "TZ": "UTC", "LANG": "C"}, **extra)
    return done.returncode, done.stdout, done.stderr


def decide(word):
    """The sandbox launcher's answer to the next consent request."""
    with open(DECISION, "w") as decision:
        decision.write(word + "\n")
    os.chmod(DECISION, 0o644)


def listing(user=None):
    status, out, err = run("list", "--json", user=user)
    assert status == 0, err
    return json.loads(out)


def listed(user=None):
    return [wake for wake in listing(user)["wakes"] if wake["identifier"].startswith(TAG)]


def clear_homes():
    """The sandbox homes of the users run here: each holds a copy of the helper, set-user-ID once
    trusted. Cleared before, so that the first request is a first use, and after, so that none stays."""
    for user in (NOBODY, 65533):
        shutil.rmtree(os.path.join(SANDBOX, "home", str(user)), ignore_errors=True)


def setUpModule():
    if os.geteuid() == 0:
        clear_homes()


def tearDownModule():
    if os.geteuid() == 0:
        clear_homes()


class KestrinctlTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the sandbox store is written by root only; run as root")
        decide("grant")

    def tearDown(self):
        for wake in listed():
            run("cancel", "--id", wake["identifier"])

    def assert_fails(self, result, exit_status, *words):
        status, out, err = result
        self.assertEqual(status, exit_status, err)
        self.assertEqual(out, "")
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.startswith("kestrinctl: "), err)
        for word in words:
            self.assertIn(word, err)

    def round_trip(self, user, name):
        tag = f"{TAG}.{name}"
        status, out, err = run("schedule", "--in", "1h30m", "--id", tag, user=user)
        self.assertEqual((status, err), (0, ""))
        self.assertRegex(out, r"^Scheduled wake at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(in 1h 30m\), as "
                         + tag.replace(".", r"\.") + r"\.\n$")
        wakes = listed(user)
        self.assertEqual([(w["identifier"], w["owner"], w["user"], w["type"]) for w in wakes],
                         [(tag, user or 0, name, "wake")])
        status, out, _ = run("list", user=user)
        line = [line for line in out.splitlines() if tag in line]
        self.assertEqual(len(line), 1, out)
        # A second may pass between the two commands.
        self.assertRegex(line[0], r"in 1h (30|29)m\s+wake\s+" + name + r"\s")
        # The sandbox's stand-in for the RTC alarm holds what the helper wrote to it.
        self.assertTrue(out.endswith("\nRTC alarm: armed for the first wake-up.\n"), out)
        alarm = listing(user)["rtc_alarm"]
        self.assertEqual((alarm["state"], alarm["armed_for_first"], alarm["reason"], alarm["epoch"]),
                         ("armed", True, None, wakes[0]["epoch"]))

        # Another user's wake-up is not the caller's to cancel.
        other = NOBODY if user is None else None
        self.assert_fails(run("cancel", "--id", tag, user=other), 1, "kKestrinStatusWakeNotFound")
        status, out, err = run("cancel", "--id", tag, user=user)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out.startswith("Cancelled the wake at "), out)
        self.assertEqual(listed(user), [])

    def test_round_trip_as_root(self):
        self.round_trip(None, "root")

    def test_round_trip_as_an_ordinary_user_repairing_the_helper_on_first_use(self):
        self.round_trip(NOBODY, "nobody")

    def test_at_in_and_cancel_by_time(self):
        status, out, err = run("schedule", "--at", "2099-01-02T03:04:05Z", "--type", "poweron", "--id", TAG)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("poweron at 2099-01-02 03:04:05 UTC", out)
        self.assertEqual([w["epoch"] for w in listed()], [4071006245])
        self.assertEqual(run("cancel", "--at", "2099-01-02 04:04:05+01:00", "--type", "poweron")[0], 0)
        self.assertEqual(listed(), [])

    def test_failures_say_what_and_why_and_exit_by_class(self):
        self.assert_fails(run("schedule", "--at", "2001-01-01T00:00Z", "--id", TAG), 1,
                          "that time has already passed", "kKestrinStatusBadArgument")
        self.assert_fails(run("cancel", "--id", TAG + ".none"), 1, "kKestrinStatusWakeNotFound")
        self.assert_fails(run("schedule", "--at", "tomorrow"), 2, "'tomorrow' is not an ISO 8601 time")
        self.assert_fails(run("schedule", "--in", "10x"), 2, "'10x' is not a duration")
        self.assertEqual(run("schedule", "--in", "1h", "--type", "sleep")[0], 2)
        self.assertEqual(run("schedule")[0], 2)
        self.assertEqual(run("cancel")[0], 2)
        self.assertEqual(run("frobnicate")[0], 2)
        self.assertEqual(run()[0], 2)

    def test_the_per_user_limit(self):
        for minute in range(64):
            status, _, err = run("schedule", "--in", f"{minute + 10}m", "--id", TAG, user=NOBODY)
            self.assertEqual((status, err), (0, ""))
        self.assert_fails(run("schedule", "--in", "2h", "--id", TAG, user=NOBODY), 1, "64 per user",
                          "kKestrinStatusTooManyWakes")
        status, out, _ = run("cancel", "--id", TAG, user=NOBODY)
        self.assertEqual((status, out), (0, "Cancelled 64 wake-ups.\n"))

    def test_the_store_busy(self):
        os.makedirs(os.path.dirname(STORE), mode=0o755, exist_ok=True)
        lock = os.open(STORE + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.assert_fails(run("schedule", "--in", "1h", "--id", TAG), 1, "busy", "kKestrinStatusBusy")
        finally:
            os.close(lock)
        self.assertEqual(listed(), [])

    def test_consent_refused_or_dismissed(self):
        # uid 65533 has no trusted copy yet: its first request asks for consent.
        for word, exit_status, name in (("refuse", 3, "kKestrinStatusToolDenied"),
                                        ("dismiss", 3, "kKestrinStatusToolCanceled")):
            decide(word)
            self.assert_fails(run("schedule", "--in", "1h", "--id", TAG, user=65533), exit_status, name)
        decide("grant")
        self.assertEqual(listed(), [])

    def test_rtcwakes_spelling(self):
        status, out, err = run("-m", "no", "-s", "3600", user=NOBODY)
        self.assertEqual((status, err), (0, ""))
        self.assertIn("in 1h", out)
        status, out, _ = run("-m", "show", user=NOBODY)
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("alarm: on  "), out)
        self.assertEqual(run("-m", "no", "-t", "4071006245", "-u", user=NOBODY)[0], 0)
        self.assertEqual(run("-m", "no", "--date", "+2h", user=NOBODY)[0], 0)
        self.assertEqual(run("-m", "disable", user=NOBODY), (0, "Cancelled 3 wake-ups.\n", ""))
        self.assertEqual(run("-m", "mem", "-s", "10")[0], 2)
        self.assertEqual(run("-m", "no")[0], 2)

    def test_help_and_version(self):
        status, out, _ = run("--version")
        self.assertEqual((status, out), (0, "kestrinctl 0.1.0\n"))
        for command in ("schedule", "cancel", "list", "install"):
            status, out, _ = run(command, "--help")
            self.assertEqual(status, 0)
            self.assertIn("Usage:", out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
