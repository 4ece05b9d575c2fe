"""tests/release/rehearse.py in an OUTDIR that holds what it would replace
but did not make there: refused in one line naming the folder, before
anything is made, and what was there left as it was.

  test_rehearse.py  (tools/lib and tests/release on PYTHONPATH, or run
                    from tests/release)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

REHEARSE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rehearse.py")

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
                done = subprocess.run([sys.executable, REHEARSE, out], capture_output=True, text=True, timeout=120,
                                      check=False)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn("rehearse: %s holds " % out, done.stderr)
                self.assertIn("which no rehearsal made there", done.stderr)
                left = {os.path.relpath(os.path.join(folder, name), out): open(os.path.join(folder, name)).read()
                        for folder, _, names in os.walk(out) for name in names}
                self.assertEqual(left, files)


if __name__ == "__main__":
    unittest.main()
