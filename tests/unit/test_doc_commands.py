"""stewtools.doc_commands: a document's command that names a preset
CMakePresets.json lacks, or a path of the repository that does not exist,
is named by its line and rule; what is no command is left alone."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from stewtools import doc_commands

PRESETS = {
    "configurePresets": [{"name": "native"}, {"name": "tools"}, {"name": "release-tests"}],
    "buildPresets": [{"name": "native"}, {"name": "tools"}, {"name": "release-tests"}],
    "testPresets": [{"name": "native"}, {"name": "release-tests"}],
    "workflowPresets": [{"name": "native"}, {"name": "release-tests"}],
}
FILES = {"tools/test", "tools/sandbox", "tests/release/rehearse.py"}


def sh(*lines, fence="sh"):
    return "\n".join(["Some text.", "", "```" + fence] + list(lines) + ["```", ""])


# (what, the document, the findings as (line, rule))
CASES = [
    (
        "each kind of preset there",
        sh(
            "cmake --preset tools && cmake --build --preset tools",
            "cmake --workflow --preset native",
            "ctest --preset release-tests -R release_signing",
            "cmake --build --preset=native",
        ),
        [],
    ),
    ("a test preset that is only a configure preset", sh("ctest --preset tools"), [(4, "preset")]),
    ("a workflow preset that is only a configure preset", sh("cmake --workflow --preset tools"), [(4, "preset")]),
    (
        "a configure preset after &&",
        sh("tools/test", "cmake --preset native && cmake --preset nothing"),
        [(5, "preset")],
    ),
    ("a build preset in --preset= form", sh("cmake --build --preset=release"), [(4, "preset")]),
    (
        "a mistyped test preset after a prompt",
        sh("$ ctest --preset release -R release_signing", "output", fence="console"),
        [(4, "preset")],
    ),
    (
        "a console block's output, not a command",
        sh("$ tools/test", "ctest --preset release", "- tools/nothing", fence="console"),
        [],
    ),
    (
        "a mistyped preset in a code span",
        "Run it:\nthen `ctest --preset release -R release_signing` reruns it.\n",
        [(2, "preset")],
    ),
    ("a NAME that stands for any preset", "`cmake --workflow --preset NAME` runs one.\n", []),
    ("a block of another language", sh("ctest --preset release", fence="bat") + sh("tools/nothing", fence=""), []),
    ("a script that is not there", sh("tools/test", "tools/relase"), [(5, "path")]),
    ("a script that is not there, after cd and &&", sh("cd build && tests/release/rehearse.pyy OUT"), [(4, "path")]),
    ("a script that is not there, after a variable", sh("STEWMGR_SIGN_REQUIRED=1 tools/relase"), [(4, "path")]),
    (
        "a script that is not there, in a code span",
        "`tools/sandbox --reset` and `bench/run --runs 60`\n",
        [(1, "path")],
    ),
    (
        "a path that is no command's start, or in a comment",
        sh("echo tools/nothing", "tools/test   # then: cd x && tools/nothing", "# tools/nothing"),
        [],
    ),
    (
        "both, on their lines",
        sh("tools/test", "", "ctest --preset nativ", "tools/sandbox", "bench/nothing"),
        [(6, "preset"), (8, "path")],
    ),
]


class Commands(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in CASES:
            with self.subTest(name):
                found = doc_commands.check(text, PRESETS, FILES.__contains__)
                self.assertEqual([(line, rule) for line, rule, _ in found], expected, found)

    def test_each_rule_has_a_case_of_its_own(self):
        self.assertEqual({rule for _, _, found in CASES if len(found) == 1 for _, rule in found}, {"preset", "path"})

    def test_a_finding_is_a_line_and_exit_1(self):
        with tempfile.TemporaryDirectory() as top:
            with open(os.path.join(top, "CMakePresets.json"), "w") as f:
                json.dump(PRESETS, f)
            os.makedirs(os.path.join(top, "tools"))
            open(os.path.join(top, "tools", "test"), "w").close()
            with open(os.path.join(top, "DOC.md"), "w") as f:
                f.write(sh("tools/t*", "ctest --preset release -R release_signing", "tools/tset"))
            result = subprocess.run(
                [sys.executable, "-m", "stewtools.doc_commands", "DOC.md"],
                cwd=top,
                capture_output=True,
                text=True,
                check=False,
            )
        self.assertEqual((result.returncode, result.stderr), (1, ""))
        self.assertEqual(
            result.stdout.splitlines(),
            [
                "DOC.md:5: preset: ctest --preset release -R release_signing: CMakePresets.json has no testPresets "
                "named release",
                "DOC.md:6: path: tools/tset: no such file in the repository",
            ],
        )


if __name__ == "__main__":
    unittest.main()
