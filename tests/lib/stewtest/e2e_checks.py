"""What the Wine side's checks (tests/e2e/test_*.py, which e2e.py runs)
share: the prefix they are given, the driver they try as CTest runs it,
and stand-in programs.

Each check is a unittest case of PrefixCase, its table's rows subTests,
each row cleaning up after itself.  The driver sets PrefixCase.prefix
(a WinePrefix) and PrefixCase.options (its command line) before it runs
them.
"""
import os
import shutil
import subprocess
import sys
import unittest

from stewtools.wine import run

# How long the server of a check's own prefix (one with no watcher)
# outlives its last program, should the check be killed.
SERVER_LINGER_SECONDS = 120

# How long a stand-in process may take to become the program it runs.
START_SECONDS = 30

# The driver, tests/e2e/e2e.py.
DRIVER = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "e2e", "e2e.py")


class PrefixCase(unittest.TestCase):
    """A check of the Wine side; prefix and options come from the driver's
    command line."""

    prefix = options = None


def driver(path, wine, *args):
    """The driver's command line for the prefix at path through wine, as
    CTest gives it: e2e.py OPTIONS ARGS."""
    return [sys.executable, DRIVER, "--prefix", path, "--wine", wine, *args]


def script(path, text):
    """Writes an executable script (a stand-in program) to path; returns
    path."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def read_or_none(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def no_unshare():
    if not shutil.which("unshare"):
        return "no unshare(1) here"
    done = run(["unshare", "-m", "true"], 60, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        return "unshare -m cannot make a mount namespace here: %s" % done.stderr.decode("utf-8", "replace").strip()
    return None
