"""The same package from every build of one commit: two unsigned
releases at once, one through a symlinked path under another time zone,
umask, locale and user, give one zip holding the exe as built; two
builds that differ, or an exe that fails the image check, stop the
release."""
import concurrent.futures
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import unittest

from release_fixture import (
    ANOTHER_UID,
    COMMIT_TIME,
    EXE,
    SOURCE,
    VERSION,
    check_package,
    environment,
    fresh_work,
    git_env,
    make_repository,
    publish_old,
    published,
    run_release,
    toolchain_packages,
)
from stewtools import release
from stewtools.release import build


def setUpModule():
    global WORK
    WORK = fresh_work()


def as_another_builder(repo):
    """The command that runs as uid and gid ANOTHER_UID, and "", or () and
    why it cannot be run here: as root alone, and only where that user can
    reach the tools and the copy's folder (a chroot whose root is mode
    0700, or a checkout under a private temporary folder, keeps it out)."""
    if os.geteuid() != 0:
        return (), "not root"
    wrap = ("setpriv", "--reuid=%d" % ANOTHER_UID, "--regid=%d" % ANOTHER_UID, "--clear-groups")
    folder = os.path.dirname(os.path.abspath(repo))
    probe = subprocess.run([*wrap, "sh", "-c", 'cd "$1"', "sh", folder], capture_output=True, check=False)
    if probe.returncode != 0:
        said = probe.stderr.decode(errors="replace").strip().splitlines()
        return (), "uid %d cannot run sh in %s here (%s)" % (
            ANOTHER_UID,
            folder,
            said[-1] if said else "exit %d" % probe.returncode,
        )
    for folder, names, files in os.walk(repo):
        for name in names + files:
            os.lchown(os.path.join(folder, name), ANOTHER_UID, ANOTHER_UID)
    os.chown(repo, ANOTHER_UID, ANOTHER_UID)
    return wrap, ""


# A builder's own settings, each of which changes the exe if the builds
# inherit it.
BUILDER = {"CXXFLAGS": "-fno-omit-frame-pointer -fno-inline", "LDFLAGS": "-Wl,--insert-timestamp"}


class Reproducible(unittest.TestCase):
    def test_unsigned_twice_at_once(self):
        """Two unsigned releases at once, one through a symlink under
        another time zone, umask, locale, user, CXXFLAGS and LDFLAGS: the
        same package."""
        plain = make_repository(os.path.join(WORK, "plain"))
        other = make_repository(os.path.join(WORK, "other, with a blank"))
        link = os.path.join(WORK, "linked")
        os.symlink(other, link)
        wrap, why_not = as_another_builder(other)
        if why_not:
            print("the pack as uid %d, not run here: %s" % (ANOTHER_UID, why_not), file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            first = pool.submit(run_release, plain, environment(TZ="UTC", LC_ALL="C.UTF-8"))
            second = pool.submit(
                run_release,
                link,
                environment(TZ="Asia/Tokyo", LC_ALL="C", HOME=link, **BUILDER),
                wrap=("sh", "-c", 'umask 077 && exec "$@"', "sh", *wrap),
            )
            results = [first.result(), second.result()]
        packages = []
        for (status, output, _), repo in zip(results, (plain, other)):
            with self.subTest(repo):
                self.assertEqual(status, 0, output)
                self.assertEqual(
                    output.count("unsigned, no certificate given"),
                    1,
                    "no one line saying the release is unsigned:\n%s" % output,
                )
                self.assertTrue(
                    any(
                        line.startswith("release: toolchain: ") and all(p in line for p in toolchain_packages())
                        for line in output.splitlines()
                    ),
                    "no line 'release: toolchain:' naming %s:\n%s" % (", ".join(toolchain_packages()), output),
                )
                with open(os.path.join(repo, "build", "release", "build", "release.json")) as f:
                    recorded = json.load(f).get("toolchain", "")
                self.assertTrue(
                    all(p in recorded for p in toolchain_packages()),
                    "release.json's toolchain does not name %s: %r" % (", ".join(toolchain_packages()), recorded),
                )
            packages.append(published(repo))
        self.assertEqual(
            *[{name: hashlib.sha256(data).hexdigest() for name, data in files.items()} for files in packages],
            "the two packages differ"
        )
        packed = check_package(self, packages[0], signed=False)
        with open(EXE, "rb") as f:
            self.assertEqual(packed, f.read(), "the packed stewmgr.exe is not the exe built by the tests' own build")

    def test_builds_that_differ(self):
        """Two builds that differ fail the release: two exes a byte apart,
        at that offset; and tools/release itself, from a commit whose exe
        holds the length or the name of its source folder, with the old
        package left as it was."""
        with self.subTest("two exes a byte apart"):
            other = os.path.join(WORK, "other.exe")
            with open(EXE, "rb") as f:
                data = bytearray(f.read())
            data[0x88] ^= 1
            with open(other, "wb") as f:
                f.write(data)
            with self.assertRaisesRegex(release.ReleaseError, "differ from offset 0x88"):
                build.compare(EXE, other)
        # A commit whose exe holds its source folder's path length, or name.
        for label, where in (
            ("lengths", 'string(LENGTH "${CMAKE_SOURCE_DIR}" where)'),
            ("names", 'get_filename_component(where "${CMAKE_SOURCE_DIR}" NAME)'),
        ):
            with self.subTest("tools/release, builds from folders of other " + label):
                self.differing_builds(os.path.join(WORK, "unreproducible-" + label), where)

    def differing_builds(self, folder, where):
        repo = self.described(folder, where)
        before = publish_old(repo)
        status, output, _ = run_release(repo, environment())
        self.assertEqual(status, 1, output)
        self.assertIn(
            "the build is not reproducible: build/release/build/stewmgr.exe and "
            "build/release/reproducible/its-build/stewmgr.exe differ from offset",
            output,
        )
        self.assertEqual(published(repo), before, "the package published before changed")

    def test_what_the_builds_see(self):
        """The builds see the commit's time as SOURCE_DATE_EPOCH and
        LC_ALL=C, and nothing of the builder's own LANG or other settings."""
        repo = self.described(
            os.path.join(WORK, "seen"),
            'set(where "$ENV{SOURCE_DATE_EPOCH}/$ENV{LC_ALL}/$ENV{LANG}/$ENV{BUILDER_SETTING}")',
        )
        status, output, _ = run_release(repo, environment(LANG="C.UTF-8", BUILDER_SETTING="leaked"))
        self.assertEqual(status, 0, output)
        packed = check_package(self, published(repo), signed=False)
        seen = " %d/C//" % COMMIT_TIME  # SOURCE_DATE_EPOCH/LC_ALL/LANG/BUILDER_SETTING
        # The version resource's texts are UTF-16, each ended by a NUL.
        self.assertTrue(
            (seen + "\0").encode("utf-16-le") in packed, "the exe's description does not end with '%s'" % seen
        )

    def described(self, folder, where):
        """A copy of the repository whose exe's description ends with a
        blank and the CMake variable 'where', which the CMake line where
        sets: both go in right after the line that sets the description,
        STEWMGR_DESCRIPTION, whatever it says; its tag moved to that commit."""
        repo = make_repository(folder)
        path = os.path.join(repo, "CMakeLists.txt")
        with open(path) as f:
            text = f.read()
        defined = re.compile(r"^set\(STEWMGR_DESCRIPTION .*\)$", re.MULTILINE)
        self.assertEqual(len(defined.findall(text)), 1, "CMakeLists.txt sets STEWMGR_DESCRIPTION on no one line")
        with open(path, "w") as f:
            f.write(
                defined.sub(
                    lambda line: line[0] + "\n" + where + "\n"
                    'set(STEWMGR_DESCRIPTION "${STEWMGR_DESCRIPTION} ${where}")',
                    text,
                )
            )
        for args in (["commit", "-qam", "the description in the exe"], ["tag", "-f", "v" + VERSION]):
            subprocess.run(["git", "-C", repo, *args], env=git_env(), capture_output=True, check=True)
        return repo

    def test_image_check_fails(self):
        """An exe that fails the image check (cut short) stops the release,
        naming the exe, with the check's own line on stderr."""
        cut = os.path.join(WORK, "cut-short.exe")
        with open(EXE, "rb") as f:
            data = f.read()
        with open(cut, "wb") as f:
            f.write(data[:-512])
        facts = {"version": VERSION, "company": "c", "product": "p", "description": "d"}
        real_stderr, sys.stderr = sys.stderr, io.StringIO()
        try:
            with self.assertRaisesRegex(release.ReleaseError, "the image check fails on %s" % cut):
                build.image_check(SOURCE, facts, cut, signed=False)
        finally:
            said, sys.stderr = sys.stderr.getvalue(), real_stderr
        self.assertIn("cut short", said, "the image check's own line is not shown")


if __name__ == "__main__":
    unittest.main()
