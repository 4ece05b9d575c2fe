#!/usr/bin/env python3
"""Checks the README's run command, tools/sandbox, in a sandbox of its own,
with the exe under test:

  sandbox_check.py SANDBOX_DIR STEWMGR_EXE DEMO_SERVICE_EXE

stewmgr's stdout and exit status pass through untouched, the services'
states follow on stderr, --reset and --remove do what they say (--remove
leaving what is not the sandbox's), and Wine
gets the arguments under a UTF-8 locale even when the caller's is C; a
Wine fault it meets is one line and a failing status."""
import argparse
import os
import shutil
import subprocess
import sys
import unittest
import warnings

from stewtest import expected
from stewtest.expected import GUIDE, TAVREL
from stewtools import demo_contract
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


class Sandbox(unittest.TestCase):
    directory = stewmgr = demo = None  # from the command line

    def sandbox(self, args, **env):
        return subprocess.run(
            [SANDBOX, *args],
            env=dict(os.environ, STEWMGR_SANDBOX=self.directory, **env),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=600,
            check=False,
        )

    def test_steps_then_remove(self):
        # If this check is interrupted, the sandbox's server goes with it (its
        # watcher outlives this process on purpose).
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", "subprocess .* is still running", ResourceWarning)
            WinePrefix(os.path.join(self.directory, "prefix")).end_when_gone(os.getpid())
        try:
            for args, locale, out, status, notes in STEPS:
                done = self.sandbox(args, STEWMGR_EXE=self.stewmgr, STEWMGR_DEMO=self.demo, **locale)
                shown = " ".join(a if isinstance(a, str) else repr(a) for a in args)
                step = "tools/sandbox %s%s" % (shown, " (LC_ALL=C)" if locale else "")
                with self.subTest(step, check="stdout"):
                    self.assertEqual(done.stdout, expected.as_written(out))
                with self.subTest(step, check="exit status"):
                    self.assertEqual(done.returncode, status)
                for note in notes:
                    with self.subTest(step, check="stderr"):
                        self.assertIn("sandbox:   " + note, done.stderr.decode("latin-1"))
        finally:
            self.sandbox(["--remove"])
        # What it made there (the prefix, the services' log, the watcher's
        # lock) was all the folder held, so the folder goes too.
        self.assertFalse(
            os.path.lexists(self.directory),
            "tools/sandbox --remove left %s"
            % (os.listdir(self.directory) if os.path.isdir(self.directory) else self.directory),
        )


# --remove in a folder of the user's that holds other files beside the
# sandbox's (as $STEWMGR_SANDBOX may name): what, the folder's files before
# (name: text, or LINK: a symbolic link to a file of that text outside the
# folder), the names left after.  A link's target is left as it was.
DEMO_LOG = "".join(
    demo_contract.log_line(GUIDE, event) + "\n"
    for event in (demo_contract.EVENT_RUNNING, demo_contract.EVENT_STOP_CONTROL, demo_contract.EVENT_STOPPED)
)
LINK = "link"
REMOVALS = [
    (
        "the demo's log goes, the user's file and the folder stay",
        {"services.log": DEMO_LOG, "notes.txt": "mine\n"},
        ["notes.txt"],
    ),
    ("a services.log that is not the demo's stays", {"services.log": "my own log\n" + DEMO_LOG}, ["services.log"]),
    ("an empty services.log stays", {"services.log": ""}, ["services.log"]),
    ("a services.log that links to a demo's log stays", {"services.log": (LINK, DEMO_LOG)}, ["services.log"]),
    ("a lock file with text in it stays", {"prefix.watcher.lock": "mine\n"}, ["prefix.watcher.lock"]),
    ("a lock file that links to an empty file stays", {"prefix.watcher.lock": (LINK, "")}, ["prefix.watcher.lock"]),
]


class Removal(unittest.TestCase):
    directory = None  # from the command line

    def test_only_the_sandbox_s_own(self):
        for what, files, left in REMOVALS:
            with self.subTest(what):
                directory = self.directory + "-removal"
                shutil.rmtree(directory, ignore_errors=True)
                os.makedirs(os.path.join(directory, "folder"))
                folder = os.path.join(directory, "folder")
                targets = {}
                for name, text in files.items():
                    if isinstance(text, tuple):
                        target = os.path.join(directory, "target of " + name)
                        targets[target] = text[1]
                        with open(target, "w") as f:
                            f.write(text[1])
                        os.symlink(target, os.path.join(folder, name))
                    else:
                        with open(os.path.join(folder, name), "w") as f:
                            f.write(text)
                done = subprocess.run(
                    [SANDBOX, "--remove"],
                    env=dict(os.environ, STEWMGR_SANDBOX=folder),
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=600,
                    check=False,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(sorted(os.listdir(folder)) if os.path.isdir(folder) else "the folder gone", left)
                for target, text in targets.items():
                    with open(target) as f:
                        self.assertEqual(f.read(), text, target)
                shutil.rmtree(directory)


# A Wine fault that the sandbox meets (its prefix is a symbolic link,
# which it does not remove through): what, its arguments, a stand-in
# setarch put first on PATH (None: this machine's), a word of the one line
# it says.
REFUSING_SETARCH = (
    "#!/bin/sh\necho 'setarch: failed to set personality to x86_64: Operation not permitted' >&2\nexit 1\n"
)
FAULTS = [
    ("a prefix that is a symbolic link, removed", ["--remove"], None, "symbolic link"),
    ("a machine that refuses address randomization off", ["--reset"], REFUSING_SETARCH, "seccomp=unconfined"),
]


class Faults(unittest.TestCase):
    directory = stewmgr = demo = None  # from the command line

    def test_one_line_and_a_failing_status(self):
        for what, args, setarch, word in FAULTS:
            with self.subTest(what):
                directory = self.directory + "-faults"
                os.makedirs(directory, exist_ok=True)
                env = dict(os.environ, STEWMGR_SANDBOX=directory, STEWMGR_EXE=self.stewmgr, STEWMGR_DEMO=self.demo)
                if setarch:
                    stand_in = os.path.join(directory, "bin")
                    os.makedirs(stand_in, exist_ok=True)
                    with open(os.path.join(stand_in, "setarch"), "w") as f:
                        f.write(setarch)
                    os.chmod(os.path.join(stand_in, "setarch"), 0o755)
                    env["PATH"] = stand_in + os.pathsep + env["PATH"]
                link = os.path.join(directory, "prefix")
                os.symlink(os.path.join(directory, "elsewhere"), link)
                try:
                    done = subprocess.run(
                        [SANDBOX, *args],
                        env=env,
                        stdin=subprocess.DEVNULL,
                        capture_output=True,
                        timeout=600,
                        check=False,
                    )
                finally:
                    os.remove(link)
                    shutil.rmtree(os.path.join(directory, "bin"), ignore_errors=True)
                said = done.stderr.decode("utf-8", "replace").strip().splitlines()
                self.assertEqual(done.returncode, 2, said)
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].startswith("sandbox: failed: ") and word in said[0], said)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory")
    parser.add_argument("stewmgr")
    parser.add_argument("demo")
    args, rest = parser.parse_known_args()
    Sandbox.directory, Sandbox.stewmgr, Sandbox.demo = args.directory, args.stewmgr, args.demo
    Faults.directory, Faults.stewmgr, Faults.demo = args.directory, args.stewmgr, args.demo
    Removal.directory = args.directory
    unittest.main(argv=[sys.argv[0], *rest])


if __name__ == "__main__":
    main()
