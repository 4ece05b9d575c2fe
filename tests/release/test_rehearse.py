"""tests/release/rehearse.py, the workflow's signed rehearsal: made in a
clone under OUTDIR, the tree's own build/release left alone; an OUTDIR
that holds what it would replace but did not make there refused in one
line naming the folder, before anything is made, and what was there left
as it was; a tree whose tracked files differ from their commit refused,
naming the file, with nothing cloned.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from release_fixture import TIMEOUT, VERSION, WORK, environment, fresh_work, make_repository

REHEARSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rehearse.py")
MARK = ".stewmgr-rehearsal"  # what a rehearsal leaves in its OUTDIR


def setUpModule():
    fresh_work()


# (what OUTDIR holds, {path: text}) before the run.
FOUND = [
    ("someone's keys folder", {"keys/precious.key": "not a throwaway key\n"}),
    ("someone's root.crt", {"root.crt": "the root a user keeps\n"}),
    ("someone's package folder beside their own files", {"package/notes.txt": "mine\n", "mine.txt": "mine\n"}),
]


class Outdir(unittest.TestCase):
    def test_what_no_rehearsal_made_is_left_and_refused(self):
        for label, files in FOUND:
            with self.subTest(label):
                out = tempfile.mkdtemp(prefix="stewmgr-rehearse-")
                self.addCleanup(shutil.rmtree, out, ignore_errors=True)
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(out, name)), exist_ok=True)
                    with open(os.path.join(out, name), "w") as f:
                        f.write(text)
                done = subprocess.run(
                    [sys.executable, REHEARSE, out], capture_output=True, text=True, timeout=120, check=False
                )
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn("rehearse: %s holds " % out, done.stderr)
                self.assertIn("which no rehearsal made there", done.stderr)
                left = {
                    os.path.relpath(os.path.join(folder, name), out): open(os.path.join(folder, name)).read()
                    for folder, _, names in os.walk(out)
                    for name in names
                }
                self.assertEqual(left, files)

    def test_a_rehearsal_in_a_clone_under_its_folder(self):
        """Run from a committed copy with OUTDIR relative, as the workflow
        runs it: the copy's build/release untouched, OUTDIR holding the
        package, the root and the keys, its other files kept and an
        earlier rehearsal's package replaced."""
        repo = make_repository(os.path.join(WORK, "rehearsed"))
        own = os.path.join(repo, "build", "release", "package")
        os.makedirs(own)
        with open(os.path.join(own, "the tree's own"), "w") as f:
            f.write("left alone\n")
        out = os.path.join(WORK, "rehearsal")
        os.makedirs(os.path.join(out, "package"))
        for name in ("kept", MARK, os.path.join("package", "an earlier run's")):
            with open(os.path.join(out, name), "w") as f:
                f.write("before\n")
        script = os.path.join(repo, "tests", "release", "rehearse.py")
        done = subprocess.run(
            [sys.executable, script, os.path.basename(out)],
            cwd=WORK,
            env=environment(),
            capture_output=True,
            timeout=TIMEOUT,
            check=False,
        )
        self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode("utf-8", "replace"))
        self.assertEqual(sorted(os.listdir(os.path.join(repo, "build", "release"))), ["package"])
        self.assertEqual(os.listdir(own), ["the tree's own"], "the copy's own build/release was touched")
        zip_name = "stewmgr-%s-win64.zip" % VERSION
        self.assertEqual(sorted(os.listdir(os.path.join(out, "package"))), [zip_name, zip_name + ".sha256"])
        self.assertEqual(sorted(os.listdir(out)), sorted([MARK, "checkout", "kept", "keys", "package", "root.crt"]))

    def test_a_changed_tree_is_refused(self):
        repo = make_repository(os.path.join(WORK, "changed"))
        with open(os.path.join(repo, "README.md"), "a") as f:
            f.write("changed\n")
        out = os.path.join(WORK, "changed-rehearsal")
        done = subprocess.run(
            [sys.executable, os.path.join(repo, "tests", "release", "rehearse.py"), out],
            cwd=WORK,
            env=environment(),
            capture_output=True,
            timeout=TIMEOUT,
            check=False,
        )
        said = (done.stdout + done.stderr).decode("utf-8", "replace")
        self.assertEqual(done.returncode, 1, said)
        self.assertIn("rehearse: tracked files differ from their commit", said)
        self.assertIn("README.md", said)
        self.assertFalse(os.path.exists(os.path.join(out, "checkout")), "it cloned the tree all the same")


if __name__ == "__main__":
    unittest.main()
