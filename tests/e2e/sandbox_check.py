#!/usr/bin/env python3
"""Checks the README's run command, tools/sandbox, in a sandbox of its own,
with the exe under test:

  sandbox_check.py SANDBOX_DIR STEWMGR_EXE DEMO_SERVICE_EXE

stewmgr's stdout and exit status pass through untouched, the services'
states follow on stderr, --reset and --remove do what they say, and Wine
gets the arguments under a UTF-8 locale even when the caller's is C."""
import os
import subprocess
import sys

from stewtest import expected
from stewtest.expected import GUIDE, TAVREL
from stewtools.wine import WinePrefix

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(ROOT, "tools", "sandbox")
C_LOCALE = {"LC_ALL": "C", "LANG": "C"}


def state(name, text):
    return "%-28s %s" % (name, text)


STEPS = [
    # arguments, the caller's locale, stdout, exit status, lines stderr must hold
    (["-start"], {}, expected.TEXTS["start_ok"], 0, [state(GUIDE, "RUNNING"), state(TAVREL, "STOPPED")]),
    (["-u"], {}, expected.TEXTS["uninstall_ok"], 0, [state(GUIDE, "not installed")]),
    (["--reset"], {}, "", 0, [state(GUIDE, "STOPPED"), state(TAVREL, "STOPPED")]),
    # Under a C locale Wine would clear the high bits and run "-u".
    ([b"\xad\xf5"], C_LOCALE, expected.USAGE, 1, [state(GUIDE, "STOPPED")]),
    (["--", "-START"], {}, expected.TEXTS["start_ok"], 0, [state(GUIDE, "RUNNING")]),
]


def main():
    directory, stewmgr, demo = sys.argv[1:4]
    # If this check is interrupted, the sandbox's server goes with it.
    WinePrefix(os.path.join(directory, "prefix")).end_when_gone(os.getpid())
    failed = 0
    try:
        for args, locale, out, status, notes in STEPS:
            env = dict(os.environ, STEWMGR_SANDBOX=directory, STEWMGR_EXE=stewmgr, STEWMGR_DEMO=demo, **locale)
            done = subprocess.run([SANDBOX, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=600)
            failures = []
            if done.stdout != expected.as_written(out):
                failures.append("stdout %r, expected %r" % (done.stdout, expected.as_written(out)))
            if done.returncode != status:
                failures.append("exit status %d, expected %d" % (done.returncode, status))
            err = done.stderr.decode("latin-1")
            for note in notes:
                if "sandbox:   " + note not in err:
                    failures.append("stderr lacks %r:\n%s" % (note, err))
            shown = " ".join(a if isinstance(a, str) else repr(a) for a in args)
            print("%s tools/sandbox %s%s" % ("FAIL" if failures else "ok  ", shown, " (LC_ALL=C)" if locale else ""))
            for failure in failures:
                print("     " + failure)
            failed += bool(failures)
    finally:
        subprocess.run([SANDBOX, "--remove"], env=dict(os.environ, STEWMGR_SANDBOX=directory),
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    if os.path.exists(os.path.join(directory, "prefix")):
        print("FAIL tools/sandbox --remove left the prefix")
        failed += 1
    print("%d passed, %d failed" % (len(STEPS) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
