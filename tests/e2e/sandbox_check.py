#!/usr/bin/env python3
"""Checks the README's run command, tools/sandbox, in a sandbox of its own:
stewmgr's stdout and exit status pass through untouched, the services'
states follow on stderr, and --reset and --remove do what they say."""
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SANDBOX = os.path.join(ROOT, "tools", "sandbox")

START_OK = b"Trying to start Velorin ORVA Program Guide \r\nSuccessfully started Velorin ORVA Program Guide \r\n"
UNINSTALL_OK = (b"Trying to stop Velorin ORVA Program Guide \r\n"
                b"Successfully UnInstalled Velorin ORVA Program Guide \r\n")
STEPS = [
    # arguments, stdout, exit status, lines stderr must hold
    (["-start"], START_OK, 0, ["Velorin ORVA Program Guide   RUNNING", "Velorin Tavrel               STOPPED"]),
    (["-u"], UNINSTALL_OK, 0, ["Velorin ORVA Program Guide   not installed"]),
    (["--reset"], b"", 0, ["Velorin ORVA Program Guide   STOPPED", "Velorin Tavrel               STOPPED"]),
    (["--", "-START"], START_OK, 0, ["Velorin ORVA Program Guide   RUNNING"]),
]


def main():
    directory = sys.argv[1]
    env = dict(os.environ, STEWMGR_SANDBOX=directory)
    failed = 0
    try:
        for args, out, status, notes in STEPS:
            done = subprocess.run([SANDBOX, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=600)
            failures = []
            if done.stdout != out:
                failures.append("stdout %r, expected %r" % (done.stdout, out))
            if done.returncode != status:
                failures.append("exit status %d, expected %d" % (done.returncode, status))
            err = done.stderr.decode("latin-1")
            for note in notes:
                if "sandbox:   " + note not in err:
                    failures.append("stderr lacks %r:\n%s" % (note, err))
            print("%s tools/sandbox %s" % ("FAIL" if failures else "ok  ", " ".join(args)))
            for failure in failures:
                print("     " + failure)
            failed += bool(failures)
    finally:
        subprocess.run([SANDBOX, "--remove"], env=env, stdin=subprocess.DEVNULL, capture_output=True)
    if os.path.exists(os.path.join(directory, "prefix")):
        print("FAIL tools/sandbox --remove left the prefix")
        failed += 1
    print("%d passed, %d failed" % (len(STEPS) + 1 - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
