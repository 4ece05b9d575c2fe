#!/usr/bin/env python3
"""Runs a GoogleTest program and gives CTest its verdict:

  verdict.py [--no-skips] --report FILE -- PROGRAM [ARGS...]

The program runs in FILE's folder (so name it by its absolute path) with
--gtest_output=xml: its report goes to FILE (a report an earlier run
left there is removed first).  The run has passed
only when the program exited 0 and wrote a complete report in which at
least one case ran and none failed (and, with --no-skips, none was
skipped).  Either alone is not enough: under Wine a suite ended by a
signal exits 0 and writes no report, and a suite that cannot remove its
services exits 1 after every case has passed.

The program's stdout and stderr go to files, read once it has ended (a
Wine process it leaves behind cannot hold them open), and are passed on;
then, for a failed run, one line saying why.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree


class NoReport(Exception):
    """The program left no complete report."""


def run(command, report):
    """Runs the command in the report's folder; its exit status, stdout
    and stderr (bytes)."""
    folder, name = os.path.split(os.path.abspath(report))
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = subprocess.run(
            [*command, "--gtest_output=xml:" + name],
            cwd=folder,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=err,
            check=False,
        )
        out.seek(0)
        err.seek(0)
        return done.returncode, out.read(), err.read()


def cases(report):
    """(ran, failed, skipped): the report's case counts."""
    try:
        root = ElementTree.parse(report).getroot()
    except (OSError, ElementTree.ParseError) as error:
        raise NoReport("wrote no complete report (%s)" % error) from error
    if root.tag != "testsuites":
        raise NoReport("wrote a report that is not GoogleTest's (<%s>)" % root.tag)
    ran = [case for case in root.iter("testcase") if case.get("status", "run") == "run"]
    failed = [case for case in ran if case.find("failure") is not None or case.find("error") is not None]
    skipped = [case for case in ran if case.get("result") == "skipped" or case.find("skipped") is not None]
    return len(ran), len(failed), len(skipped)


def verdict(status, report, no_skips):
    """What is wrong with the run: a list of reasons, empty when it passed."""
    wrong = [] if status == 0 else ["exited %d" % status]
    try:
        ran, failed, skipped = cases(report)
    except NoReport as error:
        return wrong + [str(error)]
    if ran == 0:
        wrong.append("ran no case")
    if failed:
        wrong.append("%d of %d cases failed" % (failed, ran))
    if no_skips and skipped:
        wrong.append("skipped %d of %d cases, which must run here" % (skipped, ran))
    return wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--report", required=True, help="where the program writes its XML report")
    parser.add_argument("--no-skips", action="store_true", help="a skipped case fails the run")
    parser.add_argument("command", nargs="+", help="the program and its arguments (after --)")
    args = parser.parse_args()
    if os.path.lexists(args.report):
        os.remove(args.report)
    status, out, err = run(args.command, args.report)
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.write(err)
    wrong = verdict(status, args.report, args.no_skips)
    if wrong:
        print("verdict: %s failed: %s" % (os.path.splitext(os.path.basename(args.report))[0], "; ".join(wrong)))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
