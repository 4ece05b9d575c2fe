"""stewtest.programs: a missing program ends a test's run in one line that
names it and its Debian package, and nothing is said while all are there."""
import os
import stat
import tempfile
import unittest
from unittest import mock

from stewtest import programs

# (what, the programs on PATH, the programs required, the line it ends with)
CASES = [
    ("all there", ["git", "strace"], ["git", "strace"], None),
    ("one missing", ["git"], ["git", "strace"], "check: strace is not installed (Debian: apt-get install strace, "
                                                "or tools/install-deps)"),
    ("two missing, one package each", [], ["setpriv", "strace"],
     "check: setpriv and strace are not installed (Debian: apt-get install strace util-linux, or tools/install-deps)"),
]


class Require(unittest.TestCase):
    def test_each_missing_program_by_its_package(self):
        for what, present, required, line in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                for name in present:
                    path = os.path.join(folder, name)
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(path, stat.S_IRWXU)
                with mock.patch.dict(os.environ, {"PATH": folder}):
                    if line is None:
                        programs.require("check", *required)
                    else:
                        with self.assertRaises(SystemExit) as ended:
                            programs.require("check", *required)
                        self.assertEqual(ended.exception.code, line)


if __name__ == "__main__":
    unittest.main()
