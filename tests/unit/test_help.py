"""The help of tools/sandbox and bench/run: printed by each wrapper as it
is, installing nothing, with Python and without it.  Each runs here from a
copy of the tree whose tools/install-deps only says it was called."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# (the wrapper, its Python beside it, the stream the help goes to, a line
# of the help, a line that only its Python's help has (None: the two are
# one), what it asks tools/install-deps for otherwise)
WRAPPERS = [
    (
        "tools/sandbox",
        "tools/sandbox.py",
        "stderr",
        "  tools/sandbox --reset        both services registered and " "stopped again",
        None,
        "run",
    ),
    ("bench/run", "bench/bench.py", "stdout", "  bench/run [--runs N]", "  --runs RUNS", "bench"),
]
# What the wrappers run besides Python, for a PATH without Python.
SHELL_TOOLS = ["sh", "dirname", "sed"]


class Help(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tree)
        for wrapper, script, _, _, _, _ in WRAPPERS:
            for path in (wrapper, script):
                os.makedirs(os.path.join(self.tree, os.path.dirname(path)), exist_ok=True)
                shutil.copy2(os.path.join(ROOT, path), os.path.join(self.tree, path))
        shutil.copytree(os.path.join(ROOT, "tools", "lib"), os.path.join(self.tree, "tools", "lib"))
        self.called = os.path.join(self.tree, "install-deps-called")
        with open(os.path.join(self.tree, "tools", "install-deps"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> "%s"\nexit 3\n' % self.called)
        os.chmod(os.path.join(self.tree, "tools", "install-deps"), 0o755)
        self.bare = os.path.join(self.tree, "bin")
        os.makedirs(self.bare)
        for tool in SHELL_TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bare, tool))
        self.python = os.path.join(self.tree, "python-bin")
        os.makedirs(self.python)
        os.symlink(sys.executable, os.path.join(self.python, "python3"))

    def test_help_installs_nothing(self):
        for wrapper, _, stream, line, python_line, _ in WRAPPERS:
            for path, what in ((self.python + os.pathsep + self.bare, "with Python"), (self.bare, "without Python")):
                for option in ("--help", "-h"):
                    with self.subTest(wrapper=wrapper, python=what, option=option):
                        done = subprocess.run(
                            [os.path.join(self.tree, wrapper), option],
                            env={"PATH": path},
                            capture_output=True,
                            text=True,
                            timeout=60,
                            check=False,
                        )
                        self.assertEqual(done.returncode, 0, done.stderr)
                        self.assertIn(line + "\n", getattr(done, stream))
                        if python_line is not None and what == "with Python":
                            self.assertIn(python_line + "\n", getattr(done, stream), "not Python's help")
                        self.assertFalse(os.path.exists(self.called), "install-deps ran")

    def test_anything_else_installs_first(self):
        for wrapper, _, _, _, _, packages in WRAPPERS:
            with self.subTest(wrapper):
                done = subprocess.run(
                    [os.path.join(self.tree, wrapper), "-start"],
                    env={"PATH": self.bare},
                    capture_output=True,
                    text=True,
                    timeout=60,
                    check=False,
                )
                self.assertEqual(done.returncode, 3)
                with open(self.called) as f:
                    self.assertEqual(f.read(), packages + "\n")
                os.remove(self.called)


if __name__ == "__main__":
    unittest.main()
