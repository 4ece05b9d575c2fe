"""stewtools.changelog: the tag, project(VERSION) and CHANGELOG.md agree
before a release is built, and the version's section becomes its notes."""
import os
import subprocess
import sys
import tempfile
import unittest

from stewtools import changelog

CMAKELISTS = """cmake_minimum_required(VERSION 3.25)

project(stewmgr
    VERSION 1.2.3
    DESCRIPTION "Starts and stops"
    LANGUAGES C CXX)

set(STEWMGR_VENDOR "Velorin")
set(STEWMGR_REPOSITORY "velorin/stewmgr")
"""

CHANGELOG = """# Changelog

Intro text.

## [Unreleased]

### Added

- Something not yet released.

## [1.2.3] - 2027-01-15

### Fixed

- The second fix.

## [1.0.0] - 2026-12-21

### Added

- The first release.

[Unreleased]: ../../compare/v1.2.3...HEAD
[1.2.3]: ../../compare/v1.0.0...v1.2.3
[1.0.0]: ../../releases/tag/v1.0.0
"""


class ProjectVersion(unittest.TestCase):
    def test_the_version_of_the_project_call(self):
        self.assertEqual(changelog.project_version(CMAKELISTS), "1.2.3")

    def test_refused(self):
        cases = [
            ("no project() call", "cmake_minimum_required(VERSION 3.25)\n", r"no project\(\) call"),
            ("no VERSION", "project(stewmgr LANGUAGES C)\n", "no VERSION"),
            ("two numbers", "project(stewmgr VERSION 1.2)\n", r"1\.2\) is not major.minor.patch"),
            ("four numbers", "project(stewmgr VERSION 1.2.3.4)\n", "not major.minor.patch"),
            ("a leading zero", "project(stewmgr VERSION 1.02.3)\n", "not major.minor.patch"),
            ("a suffix", "project(stewmgr VERSION 1.2.3-rc1)\n", "not major.minor.patch"),
        ]
        for name, text, message in cases:
            with self.subTest(name), self.assertRaisesRegex(changelog.ReleaseError, message):
                changelog.project_version(text)


class Tag(unittest.TestCase):
    def test_v_and_the_version(self):
        changelog.check_tag("v1.2.3", "1.2.3")

    def test_refused(self):
        for tag in ["1.2.3", "v1.2.4", "v1.2.3-rc1", "v1.2", "V1.2.3", "v1.2.3 "]:
            with self.subTest(tag), self.assertRaisesRegex(changelog.ReleaseError, "is not v1.2.3"):
                changelog.check_tag(tag, "1.2.3")


class Repository(unittest.TestCase):
    def test_the_one_readme_names(self):
        self.assertEqual(changelog.project_repository(CMAKELISTS), "velorin/stewmgr")
        for repository in ["velorin/stewmgr", "Velorin/StewMgr"]:
            with self.subTest(repository):
                changelog.check_repository("velorin/stewmgr", repository)

    def test_refused(self):
        cases = [
            ("not set", CMAKELISTS.replace("STEWMGR_REPOSITORY", "STEWMGR_HOME"), "no set\\(STEWMGR_REPOSITORY"),
            (
                "not owner/name",
                CMAKELISTS.replace("velorin/stewmgr", "https://github.com/velorin/stewmgr"),
                "is not owner/name",
            ),
            ("a name alone", CMAKELISTS.replace("velorin/stewmgr", "stewmgr"), "is not owner/name"),
        ]
        for name, text, message in cases:
            with self.subTest(name), self.assertRaisesRegex(changelog.ReleaseError, message):
                changelog.project_repository(text)
        for repository in ["someone/stewmgr", "velorin/stewmgr-fork", "velorin"]:
            with self.subTest(repository), self.assertRaisesRegex(
                changelog.ReleaseError, "names the repository velorin/stewmgr .* made in %s$" % repository
            ):
                changelog.check_repository("velorin/stewmgr", repository)


class Section(unittest.TestCase):
    def test_the_text_between_its_heading_and_the_next(self):
        self.assertEqual(changelog.section(CHANGELOG, "1.2.3"), "### Fixed\n\n- The second fix.\n")

    def test_the_last_section_ends_before_the_link_references(self):
        self.assertEqual(changelog.section(CHANGELOG, "1.0.0"), "### Added\n\n- The first release.\n")

    def test_refused(self):
        cases = [
            ("no section", CHANGELOG, "2.0.0", r"no section \[2.0.0\]"),
            (
                "only unreleased",
                CHANGELOG.replace("[1.2.3] - 2027-01-15", "[Unreleased]", 1),
                "1.2.3",
                r"no section \[1.2.3\]",
            ),
            ("no date", CHANGELOG.replace("[1.2.3] - 2027-01-15", "[1.2.3]"), "1.2.3", r":11: .* has no date"),
            ("not a day", CHANGELOG.replace("2027-01-15", "2027-02-30"), "1.2.3", "has no date"),
            ("not ISO's extended form", CHANGELOG.replace("2027-01-15", "20270115"), "1.2.3", "has no date"),
            ("empty", CHANGELOG.replace("### Fixed\n\n- The second fix.\n", "\n"), "1.2.3", "is empty"),
            ("twice", CHANGELOG + "\n## [1.2.3] - 2027-01-16\n\n- Again.\n", "1.2.3", r"2 sections \[1.2.3\]"),
            (
                "a heading of another form",
                CHANGELOG.replace("## [1.0.0] - 2026-12-21", "## 1.0.0 (2026-12-21)"),
                "1.2.3",
                r":17: not a '## \[version\] - date' heading",
            ),
        ]
        for name, text, version, message in cases:
            with self.subTest(name), self.assertRaisesRegex(changelog.ReleaseError, message):
                changelog.section(text, version)


class Command(unittest.TestCase):
    """The command as the release job runs it, on a tree of sources."""

    def run_command(self, root, *args):
        notes = os.path.join(root, "notes.md")
        result = subprocess.run(
            [sys.executable, "-m", "stewtools.changelog", "--root", root, "--notes", notes, *args],
            capture_output=True,
            text=True,
            check=False,
        )
        return result, notes

    def sources(self, cmakelists=CMAKELISTS):
        root = tempfile.mkdtemp(prefix="changelog-")
        self.addCleanup(subprocess.run, ["rm", "-rf", root], check=True)
        for name, text in [("CMakeLists.txt", cmakelists), ("CHANGELOG.md", CHANGELOG)]:
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(text)
        return root

    def test_prints_the_version_and_writes_the_notes(self):
        for args in [("--tag", "v1.2.3", "--repository", "velorin/stewmgr"), ()]:
            with self.subTest(args):
                root = self.sources()
                result, notes = self.run_command(root, *args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "1.2.3\n", ""))
                with open(notes, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "### Fixed\n\n- The second fix.\n")

    def test_a_fault_is_one_line_and_no_notes(self):
        cases = [
            ("another tag", CMAKELISTS, ("--tag", "v1.2.4"), "the tag v1.2.4 is not v1.2.3"),
            ("a version without a section", CMAKELISTS.replace("1.2.3", "1.3.0"), (), r"no section \[1.3.0\]"),
            ("a fork", CMAKELISTS, ("--tag", "v1.2.3", "--repository", "someone/stewmgr"), "made in someone/stewmgr"),
        ]
        for name, cmakelists, args, message in cases:
            with self.subTest(name):
                root = self.sources(cmakelists)
                result, notes = self.run_command(root, *args)
                self.assertEqual((result.returncode, result.stdout), (1, ""))
                self.assertRegex(result.stderr, "^changelog: .*%s.*\n$" % message)
                self.assertFalse(os.path.exists(notes))


if __name__ == "__main__":
    unittest.main()
