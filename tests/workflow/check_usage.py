"""Runs a stewmgr.exe as a user would with no argument and checks what it
does: the usage text on stdout, byte for byte as tests/expected_output.txt
has it, nothing on stderr, exit status 1.  The release workflow runs it on
Windows on the exe of the package being released.

    python check_usage.py [LAUNCHER...] STEWMGR_EXE

Put tests/lib on PYTHONPATH.  Under Wine the launcher is wine, run as
README.md says (a UTF-8 locale, address randomization off), with Wine's
own diagnostics off and a prefix made beforehand (making one writes to
stderr), from the top of the tree:

    export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEPREFIX=/tmp/check-usage-prefix
    wineboot --init
    PYTHONPATH=tests/lib python3 tests/workflow/check_usage.py setarch -R wine build/windows/stewmgr.exe
    wineserver -k
"""
import subprocess
import sys

from stewtest.expected import USAGE, as_written


def main():
    command = sys.argv[1:]
    if not command:
        sys.exit(__doc__)
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60, check=False)
    wrong = []
    if result.stdout != as_written(USAGE):
        wrong.append("stdout is %r, not the usage text %r" % (result.stdout, as_written(USAGE)))
    if result.stderr:
        wrong.append("stderr is %r, not empty" % result.stderr)
    if result.returncode != 1:
        wrong.append("exit status %d, not 1" % result.returncode)
    for line in wrong:
        print("check_usage: %s: %s" % (command[-1], line), file=sys.stderr)
    if wrong:
        sys.exit(1)
    print("check_usage: %s: the usage text, exit status 1" % command[-1])


if __name__ == "__main__":
    main()
