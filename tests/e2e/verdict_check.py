#!/usr/bin/env python3
"""The checks of verdict.py, each on a stand-in for the suite that fails
it alone, and one that passes them all:

  verdict_check.py             runs the checks (unittest)
  verdict_check.py --as NAME   is the stand-in NAME (verdict.py runs it)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
VERDICT = os.path.join(HERE, "verdict.py")


def report(cases):
    """GoogleTest's XML report of the cases, given as (name, result) with
    result "passed", "failed", "skipped" or "disabled"."""
    body = {
        "passed": '<testcase name="%s" status="run" result="completed" classname="Stub"/>',
        "failed": '<testcase name="%s" status="run" result="completed" classname="Stub">'
        '<failure message="stub" type=""/></testcase>',
        "skipped": '<testcase name="%s" status="run" result="skipped" classname="Stub"><skipped message=""/>'
        "</testcase>",
        # A DISABLED_ case: listed, never run.
        "disabled": '<testcase name="%s" status="notrun" result="suppressed" classname="Stub"/>',
    }
    lines = [body[result] % name for name, result in cases]
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="%d" name="AllTests">\n'
        '<testsuite name="Stub" tests="%d">\n%s\n</testsuite>\n</testsuites>\n'
        % (len(cases), len(cases), "\n".join(lines))
    )


PASSED = "[==========] 2 tests from 1 test suite ran.\n[  PASSED  ] 2 tests.\n"

# name: (what it prints, its report or None, its exit status or a signal)
STANDINS = {
    "passes": (PASSED, report([("a", "passed"), ("b", "passed")]), 0),
    "a case fails": ("[  FAILED  ] Stub.b\n", report([("a", "passed"), ("b", "failed")]), 1),
    "exits 1 after its cases passed": (PASSED, report([("a", "passed"), ("b", "passed")]), 1),
    # Wine: SIGINT gives exit status 0, and the report is never written.
    "cut short by a signal, status 0": ("[ RUN      ] Stub.a\n", None, 0),
    "ended by SIGTERM": ("[ RUN      ] Stub.a\n", None, -signal.SIGTERM),
    "prints nothing": ("", None, 0),
    "leaves half a report": (PASSED, report([("a", "passed")])[:60], 0),
    "says a case failed and exits 0": (PASSED, report([("a", "passed"), ("b", "failed")]), 0),
    "runs no case": ("[  PASSED  ] 0 tests.\n", report([]), 0),
    "runs only disabled cases": ("[  PASSED  ] 0 tests.\n", report([("a", "disabled")]), 0),
    "writes another tool's report": (PASSED, report([("a", "passed")]).replace("testsuites", "results"), 0),
    "skips a case": (PASSED, report([("a", "passed"), ("b", "skipped")]), 0),
}

# What a stand-in writes on stderr, as the suite writes why it failed.
STDERR = {
    "exits 1 after its cases passed": "stewmgr_e2e: the services could not be removed\n",
}


def be(name, gtest_output):
    """Acts as the stand-in: prints, writes its report where
    --gtest_output=xml:FILE says, and ends as it would."""
    out, xml, status = STANDINS[name]
    sys.stdout.write(out)
    sys.stdout.flush()
    sys.stderr.write(STDERR.get(name, ""))
    sys.stderr.flush()
    if xml is not None:
        with open(gtest_output.split(":", 1)[1], "w") as f:
            f.write(xml)
    if status < 0:
        os.kill(os.getpid(), -status)
    return status


def verdict(name, *options, stale=False):
    """verdict.py's exit status and output for the stand-in."""
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "suite.xml")
        if stale:  # an earlier run's report, complete and passing
            with open(path, "w") as f:
                f.write(STANDINS["passes"][1])
        done = subprocess.run(
            [
                sys.executable,
                VERDICT,
                *options,
                "--report",
                path,
                "--",
                sys.executable,
                os.path.abspath(__file__),
                "--as",
                name,
            ],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            check=False,
            timeout=60,
        )
    return done.returncode, done.stdout.decode()


class Verdict(unittest.TestCase):
    def test_a_complete_passing_run_passes(self):
        status, out = verdict("passes")
        self.assertEqual(0, status, out)
        self.assertIn(PASSED, out, "the suite's own output is passed on")

    def test_each_check_fails_its_run(self):
        # stand-in, options, what the verdict must say
        rows = [
            ("a case fails", [], "exited 1; 1 of 2 cases failed"),
            ("exits 1 after its cases passed", [], "exited 1"),
            ("cut short by a signal, status 0", [], "wrote no complete report"),
            ("ended by SIGTERM", [], "exited -15; wrote no complete report"),
            ("prints nothing", [], "wrote no complete report"),
            ("leaves half a report", [], "wrote no complete report"),
            ("says a case failed and exits 0", [], "1 of 2 cases failed"),
            ("runs no case", [], "ran no case"),
            ("runs only disabled cases", [], "ran no case"),
            ("writes another tool's report", [], "wrote a report that is not GoogleTest's"),
            ("skips a case", ["--no-skips"], "skipped 1 of 2 cases, which must run here"),
        ]
        for name, options, said in rows:
            with self.subTest(name):
                status, out = verdict(name, *options)
                self.assertEqual(1, status, out)
                # the whole line: nothing more is wrong (a detail in brackets aside)
                self.assertRegex(out, r"(?m)^verdict: suite failed: %s( \(.*\))?$" % re.escape(said))
                self.assertIn(STDERR.get(name, ""), out, "the suite's stderr is passed on")

    def test_a_skipped_case_passes_without_no_skips(self):
        status, out = verdict("skips a case")
        self.assertEqual(0, status, out)

    def test_an_earlier_runs_report_does_not_count(self):
        status, out = verdict("prints nothing", stale=True)
        self.assertEqual(1, status, out)
        self.assertIn("wrote no complete report", out)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--as"]:
        sys.exit(be(sys.argv[2], sys.argv[3]))
    unittest.main()
