"""Publication on its own (package.publish): a write that fails with
ENOSPC at each point, a run killed (SIGKILL) before each file-system
call, and a write that stores other bytes leave the old package or the
whole new one; the files and folders are flushed before the rename that
publishes them."""
import contextlib
import ctypes
import errno
import io
import os
import shutil
import signal
import subprocess
import sys
import unittest

from release_fixture import (
    COMMIT_TIME,
    OLD,
    TIMEOUT,
    VERSION,
    WORK,
    environment,
    fresh_publication,
    fresh_work,
    git_env,
    make_repository,
    package_files,
    publish_old,
    publish_state,
    published,
    real_build,
    repository_of,
    run_release,
    whole,
    with_copied_build,
)
from stewtools import release
from stewtools.release import build, main, package


def setUpModule():
    fresh_work()


KILLED = (
    (os, "write"),
    (os, "fsync"),
    (os, "rename"),
    (os, "mkdir"),
    (os, "open"),
    (os, "remove"),
    (os, "rmdir"),
    (os, "unlink"),
    (os, "symlink"),
    (package, "exchange"),
)


def kill_at(n):
    """In a child: SIGKILL before the n-th call of any of KILLED."""
    count = [0]
    for module, name in KILLED:
        real = getattr(module, name)

        def wrapped(*args, real=real, **kwargs):
            count[0] += 1
            if count[0] == n:
                os.kill(os.getpid(), signal.SIGKILL)
            return real(*args, **kwargs)

        setattr(module, name, wrapped)


def watch_every_call(folder, n):
    """In a child: before every call of KILLED, exit 3 unless folder holds
    the whole OLD package or the whole package_files(); SIGKILL before the
    n-th."""
    count = [0]
    for module, name in KILLED:
        real = getattr(module, name)

        def wrapped(*args, real=real, **kwargs):
            count[0] += 1
            try:
                found = {entry: open(os.path.join(folder, entry), "rb").read() for entry in os.listdir(folder)}
            except OSError:
                found = {}
            if not (whole(found, "p.zip", OLD) or whole(found, "p.zip", package_files())):
                os._exit(3)
            if count[0] == n:
                os.kill(os.getpid(), signal.SIGKILL)
            return real(*args, **kwargs)

        setattr(module, name, wrapped)


# (what reads back other bytes, which write is changed, the byte changed,
# what the refusal may say)
CORRUPTED = [
    ("a zip", lambda data: len(data) > 100, 100, ("read back", "not the one checked", "CRC")),
    ("a .sha256", lambda data: data.endswith(b"  p.zip\n"), 0, ("does not hold the zip's SHA-256",)),
]


class Publication(unittest.TestCase):
    def test_full_disk(self):
        """A write that fails with ENOSPC at the n-th call, for every n
        until publication succeeds: each fails by name, the old package
        stays whole."""
        real_write = os.write
        n = 0
        while True:
            n += 1
            folder = fresh_publication("full-%d" % n)
            calls = [0]

            def write(fd, data, calls=calls, n=n):
                calls[0] += 1
                if calls[0] == n:
                    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
                return real_write(fd, data)

            os.write = write
            try:
                package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                break
            except package.PackageError as refused:
                with self.subTest(write=n):
                    self.assertIn("No space left on device", str(refused))
            finally:
                os.write = real_write
            with self.subTest(write=n):
                files, beside = publish_state(folder)
                self.assertTrue(whole(files, "p.zip", OLD), sorted(files))
                self.assertEqual(beside, [])
        self.assertGreater(n, 1, "no write was made")

    def test_killed(self):
        """SIGKILL before the n-th file-system call of publication, for
        every n: the old package or the whole new one, where the folders
        are swapped in one step; where the file system cannot, and the old
        one was moved aside first, once the next run has put it back; the
        next run publishes."""
        for swapped in (True, False):
            n = 0
            while True:
                n += 1
                folder = fresh_publication("killed-%s-%d" % ("swap" if swapped else "renames", n))
                child = os.fork()
                if child == 0:
                    try:
                        if not swapped:
                            package.exchange = lambda new, old: False
                        kill_at(n)
                        package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                    finally:
                        os._exit(0)
                status = os.waitpid(child, 0)[1]
                with self.subTest(swapped=swapped, call=n):
                    if not swapped:
                        package.clear_leftovers(folder)
                    files, _ = publish_state(folder)
                    self.assertTrue(
                        whole(files, "p.zip", OLD) or whole(files, "p.zip", package_files()),
                        "the package folder holds %r" % sorted(files),
                    )
                    package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                    files, beside = publish_state(folder)
                    self.assertTrue(whole(files, "p.zip", package_files()))
                    self.assertEqual(
                        beside,
                        [os.readlink(folder)] if os.path.islink(folder) else [],
                        "the next run left something beside it",
                    )
                if os.WIFEXITED(status):
                    break
            self.assertGreater(n, 1, "no call was made")

    def test_no_exchange(self):
        """Where the file system cannot swap two folders (RENAME_EXCHANGE
        refused, injected here): the package folder is a link to a folder
        beside it, made so at the first publication there, also where it
        was a folder (made where the file system could swap); publishing
        again, it holds the whole old package or the whole new one before
        every file-system call, and after a SIGKILL before any of them (no
        next run needed to put it back); the next run publishes, leaving
        only the link's folder beside it."""
        for start in ("nothing", "a folder"):
            with self.subTest(start=start):
                self.publish_without_exchange(start)

    def publish_without_exchange(self, start):
        n = 0
        while True:
            n += 1
            folder = os.path.join(WORK, "no-exchange-%s-%d" % (start.replace(" ", "-"), n), "package")
            os.makedirs(os.path.dirname(folder))
            real_exchange = package.exchange
            if start == "a folder":
                package.publish(folder, "p.zip", OLD, COMMIT_TIME)
                self.assertFalse(os.path.islink(folder))
            package.exchange = lambda new, old: False
            try:
                package.publish(folder, "p.zip", OLD, COMMIT_TIME)
            finally:
                package.exchange = real_exchange
            self.assertTrue(os.path.islink(folder), "the first package without exchange is not published as a link")
            self.assertEqual(publish_state(folder)[1], [os.readlink(folder)])
            child = os.fork()
            if child == 0:
                try:
                    package.exchange = lambda new, old: False
                    watch_every_call(folder, n)
                    package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                finally:
                    os._exit(0)
            status = os.waitpid(child, 0)[1]
            with self.subTest(call=n):
                self.assertFalse(
                    os.WIFEXITED(status) and os.WEXITSTATUS(status) == 3,
                    "the package folder was absent or not whole before a call",
                )
                files, _ = publish_state(folder)
                self.assertTrue(
                    whole(files, "p.zip", OLD) or whole(files, "p.zip", package_files()),
                    "the package folder holds %r" % sorted(files),
                )
                package.exchange = lambda new, old: False
                try:
                    package.clear_leftovers(folder)
                    package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                finally:
                    package.exchange = real_exchange
                files, beside = publish_state(folder)
                self.assertTrue(whole(files, "p.zip", package_files()))
                self.assertEqual(beside, [os.readlink(folder)], "the next run left something beside it")
            if os.WIFEXITED(status):
                break
        self.assertGreater(n, 1, "no call was made")

    def test_cross_device(self):
        """renameat2 refused with EXDEV (overlayfs, the package folder in
        its lower layer) is a file system that cannot swap: published
        through the link, not refused."""
        folder = fresh_publication("cross-device")

        class Refusing:
            def __init__(self, *args, **kwargs):
                pass

            @staticmethod
            def renameat2(*args):
                ctypes.set_errno(errno.EXDEV)
                return -1

        real_cdll, ctypes.CDLL = ctypes.CDLL, Refusing
        try:
            package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
        finally:
            ctypes.CDLL = real_cdll
        files, beside = publish_state(folder)
        self.assertTrue(os.path.islink(folder))
        self.assertTrue(whole(files, "p.zip", package_files()))
        self.assertEqual(beside, [os.readlink(folder)])

    def test_fallback_restore(self):
        """Where the folders cannot be swapped in one step and the new one
        cannot be renamed into place once the old one is aside, the old one
        is put back: refused by name, nothing beside it."""
        folder = fresh_publication("restore")
        real_rename, real_exchange = os.rename, package.exchange

        def rename(source, target, *args, **kwargs):
            if source.endswith(".link"):
                raise OSError(errno.EIO, os.strerror(errno.EIO), target)
            return real_rename(source, target, *args, **kwargs)

        os.rename, package.exchange = rename, lambda new, old: False
        try:
            with self.assertRaisesRegex(package.PackageError, "cannot write .*package: Input/output error"):
                package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
        finally:
            os.rename, package.exchange = real_rename, real_exchange
        files, beside = publish_state(folder)
        self.assertTrue(whole(files, "p.zip", OLD), sorted(files))
        self.assertEqual(beside, [])

    def test_flushed(self):
        """Publication flushes the zip, its .sha256 and their folder before
        the rename that publishes them, and the folder that holds the
        package after it: a first package (a plain rename) and a second (in
        place of the first); where the folders cannot be swapped
        (RENAME_EXCHANGE refused, injected), the rename of the link onto
        the package folder, for a first package and a second."""
        real_fsync, real_rename, real_exchange = os.fsync, os.rename, package.exchange
        for run, swaps in (
            ("first", True),
            ("second", True),
            ("first, no exchange", False),
            ("second, no exchange", False),
        ):
            folder = os.path.join(WORK, "flushed" if swaps else "flushed-no-exchange", "package")
            os.makedirs(os.path.dirname(folder), exist_ok=True)
            events = []

            def where(path):
                """path with its folder's links resolved, not its own."""
                return os.path.join(os.path.realpath(os.path.dirname(path)), os.path.basename(path))

            def fsync(fd):
                events.append(("fsync", os.readlink("/proc/self/fd/%d" % fd)))
                return real_fsync(fd)

            def rename(source, target, *args, **kwargs):
                events.append(("rename", where(target)))
                return real_rename(source, target, *args, **kwargs)

            def exchange(new, old):
                events.append(("rename", where(old)))
                return real_exchange(new, old)

            os.fsync, os.rename = fsync, rename
            package.exchange = exchange if swaps else lambda new, old: False
            try:
                package.publish(folder, "p.zip", package_files() if run.startswith("first") else OLD, COMMIT_TIME)
            finally:
                os.fsync, os.rename, package.exchange = real_fsync, real_rename, real_exchange
            with self.subTest(run):
                self.assertEqual(os.path.islink(folder), not swaps, "the package folder as a link")
                final, partial = where(folder), where(folder) + ".partial"
                self.assertIn(("rename", final), events)
                published_at = events.index(("rename", final))
                before, after = events[:published_at], events[published_at + 1 :]
                for path in (os.path.join(partial, "p.zip"), os.path.join(partial, "p.zip.sha256"), partial):
                    self.assertIn(("fsync", path), before, "%s is not flushed before it is published" % path)
                self.assertIn(("fsync", os.path.dirname(final)), after, "the parent is not flushed after the rename")

    def test_corrupt_write(self):
        """A write that stores other bytes than it was given is caught when
        the package is read back: refused, the old package whole."""
        for label, changed, at, messages in CORRUPTED:
            with self.subTest(label):
                folder = fresh_publication("corrupt-%s" % label.split()[-1].strip("."))
                real_write = os.write

                def write(fd, data):
                    data = bytes(data)
                    return (
                        real_write(fd, data[:at] + bytes([data[at] ^ 1]) + data[at + 1 :])
                        if changed(data)
                        else real_write(fd, data)
                    )

                os.write = write
                try:
                    with self.assertRaises(package.PackageError) as refused:
                        package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                finally:
                    os.write = real_write
                self.assertTrue(any(message in str(refused.exception) for message in messages), str(refused.exception))
                files, beside = publish_state(folder)
                self.assertTrue(whole(files, "p.zip", OLD), sorted(files))
                self.assertEqual(beside, [])


# tools/release whose disk fills up while it copies the sources into the
# folder sys.argv[1] names (shutil's copy fails with ENOSPC and no file
# name, as its sendfile does).
FULL_WHILE_COPYING = """import errno, os, shutil, sys
from stewtools.release import main
where, sys.argv[1:] = sys.argv[1], []
real_copyfile = shutil.copyfile
def copyfile(source, copy, **options):
    if copy.startswith(where + os.sep):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
    return real_copyfile(source, copy, **options)
shutil.copyfile = copyfile
sys.exit(main.main())
"""


class FullDiskInTheRun(unittest.TestCase):
    def test_full_disk_while_copying(self):
        """The disk full while the release copies the sources, the first
        copy or the second: one line naming the full disk and the step,
        exit 1, the package published before as it was."""
        repo = make_repository(os.path.join(WORK, "full-copying"))
        for where in ("build/release/source", "build/release/reproducible/another-source"):
            with self.subTest(where):
                before = publish_old(repo)
                done = subprocess.run(
                    [sys.executable, "-c", FULL_WHILE_COPYING, where],
                    cwd=repo,
                    capture_output=True,
                    timeout=TIMEOUT,
                    env=dict(environment(), PYTHONPATH=os.environ["PYTHONPATH"]),
                )
                said = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, said)
                self.assertEqual(len(said.splitlines()), 1, said[:2000])
                self.assertRegex(
                    said,
                    r"^release: the disk is full \(No space left on device\) while copying the "
                    r"sources to %s, at %s/\S+; nothing published\n$" % (where, where),
                )
                self.assertEqual(published(repo), before, "the package published before changed")

    def test_full_disk_while_building(self):
        """A configure or build that fails on a full disk, whether its
        output says so or not (the log itself could not be written): one
        line naming the full disk and the step, nothing else on stderr; a
        failure with room left keeps the last lines of its output."""
        top = os.path.join(WORK, "full-building")
        os.makedirs(top)
        held = main.lock(top)
        full, room = (4096, 4096, 1000, 0, 0, 1000, 0, 0, 0, 255), (
            4096,
            4096,
            1 << 20,
            1 << 19,
            1 << 19,
            1000,
            1000,
            1000,
            0,
            255,
        )
        rows = [  # step, what the command prints, the disk's space after it, whether the disk is named
            ("configuring the builds", "CMake Error: could not write CMakeCache.txt", full, True),
            ("configuring the builds", "", full, True),
            ("building", "", full, True),
            ("building", "ar: libx.a: No space left on device", room, True),
            ("building", "x.cpp:1:1: error: expected declaration", room, False),
        ]
        real_statvfs = os.statvfs
        try:
            for n, (doing, output, space, named) in enumerate(rows):
                with self.subTest(doing=doing, output=output, full=space is full):
                    release.step(doing)
                    os.statvfs = lambda path, space=space: os.statvfs_result(space)
                    stderr = io.StringIO()
                    with contextlib.redirect_stderr(stderr), self.assertRaises(release.ReleaseError) as failed:
                        build.run_together(
                            [["sh", "-c", "echo '%s'; exit 2" % output]],
                            [os.path.join(top, "log-%d" % n)],
                            held,
                            release.clean_environment(),
                        )
                    os.statvfs = real_statvfs
                    line = str(failed.exception)
                    if named:
                        self.assertRegex(
                            line,
                            r"^the disk is full \(No space left on device\) while %s: sh -c .* "
                            r"failed \(exit 2\)" % doing,
                        )
                        self.assertEqual(stderr.getvalue(), "")
                    else:
                        self.assertNotIn("disk", line)
                        self.assertIn(output, stderr.getvalue())
        finally:
            os.statvfs = real_statvfs
            os.close(held)


# tools/release (its build copied: with_copied_build) on a file system that
# cannot swap two folders in one step (RENAME_EXCHANGE refused).
NO_EXCHANGE = """import os, sys
from stewtools.release import main, package
package.exchange = lambda new, old: False
real_publish = package.publish
def publish(folder, *args):
    if os.path.lexists(folder) and len(os.listdir(folder)) != 2:
        sys.exit("the package published before is not whole once the release has built: %r" % os.listdir(folder))
    return real_publish(folder, *args)
package.publish = publish
sys.exit(main.main())
"""


class NoExchange(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.built = real_build("built")

    def test_releases_without_exchange(self):
        """tools/release twice where folders cannot be swapped: each run
        publishes through the package folder's link (the second keeps the
        package published before whole until it replaces it), leaving the
        whole package and nothing else beside it."""
        repo = repository_of(self.built, os.path.join(WORK, "no-exchange-release"))
        folder = os.path.join(repo, "build", "release", "package")
        for run in ("first", "second"):
            with self.subTest(run):
                done = subprocess.run(
                    [sys.executable, "-c", with_copied_build(NO_EXCHANGE, self.built)],
                    cwd=repo,
                    capture_output=True,
                    timeout=TIMEOUT,
                    env=dict(environment(), PYTHONPATH=os.environ["PYTHONPATH"]),
                )
                self.assertEqual(done.returncode, 0, (done.stdout + done.stderr).decode("utf-8", "replace"))
                self.assertTrue(os.path.islink(folder), "the package folder is not published as a link")
                name = "stewmgr-%s-win64.zip" % VERSION
                self.assertEqual(sorted(published(repo)), [name, name + ".sha256"])
                beside = sorted(n for n in os.listdir(os.path.dirname(folder)) if n.startswith("package"))
                self.assertEqual(beside, ["package", os.readlink(folder)])

    def test_copied_build_refused(self):
        """The stand-in build refuses a build made from other sources than
        the release's, and one whose release.json names a README.txt
        outside the copy (the builds moved after they were made): either
        would have the release publish what the build at hand did not
        make."""
        moved = os.path.join(WORK, "built-moved")
        shutil.copytree(self.built, moved, symlinks=True)
        for label, built, change, said in (
            ("other sources", self.built, True, "the build copied was made from other sources"),
            ("README.txt outside the copy", moved, False, "release.json names README.txt at"),
        ):
            with self.subTest(label):
                repo = make_repository(os.path.join(WORK, "copied-build-refused-%d" % (built == moved)))
                if change:
                    with open(os.path.join(repo, "README.md"), "a") as f:
                        f.write("a line the build copied was not made with\n")
                    for args in (["commit", "-qam", "changed"], ["tag", "-f", "v" + VERSION]):
                        subprocess.run(["git", "-C", repo, *args], env=git_env(), capture_output=True, check=True)
                done = subprocess.run(
                    [sys.executable, "-c", with_copied_build(NO_EXCHANGE, built)],
                    cwd=repo,
                    capture_output=True,
                    timeout=TIMEOUT,
                    env=dict(environment(), PYTHONPATH=os.environ["PYTHONPATH"]),
                )
                output = (done.stdout + done.stderr).decode("utf-8", "replace")
                self.assertNotEqual(done.returncode, 0, output)
                self.assertIn(said, output)
                self.assertFalse(os.path.lexists(os.path.join(repo, "build", "release", "package")), output)


def in_the_way(repo):
    """(label, what to do, what undoes it, the path named, whether it is
    refused once the lock is taken, why the row cannot run here or None)
    for what may stand where the package goes, in repo's build/release."""
    top = os.path.join(repo, "build", "release")
    folder, elsewhere = os.path.join(top, "package"), repo + "-elsewhere"
    zip_name = os.path.join(folder, "stewmgr-%s-win64.zip" % VERSION)

    def replaced(path, put, present, moved=None):
        """path moved elsewhere and put(moved, path) in its place, and what
        undoes that while present(path) (else the release moved it: the
        row fails on what it said)."""
        moved = moved or path + "-elsewhere"

        def arrange():
            os.rename(path, moved)
            put(moved, path)

        def undo():
            if present(path):
                os.remove(path)
                os.rename(moved, path)

        return arrange, undo

    def a_file(_, path):
        with open(path, "w") as f:
            f.write("not a folder\n")

    # The release clears build/release, so a link there would have it clear
    # the folder linked to.
    def link(path, moved=None):
        return replaced(path, os.symlink, os.path.islink, moved)

    def file_for(path):
        return replaced(path, a_file, os.path.isfile)

    def chattr(flag):
        return lambda: subprocess.run(["chattr", flag, zip_name], capture_output=True, check=True)

    probe = subprocess.run(["chattr", "+i", zip_name], capture_output=True, check=False)
    no_chattr = (
        None if probe.returncode == 0 else "chattr +i fails here: %s" % probe.stderr.decode("utf-8", "replace").strip()
    )
    subprocess.run(["chattr", "-i", zip_name], capture_output=True, check=False)
    return [
        (
            "the package folder is a symbolic link",
            *link(folder, elsewhere),
            "build/release/package is a symbolic link",
            True,
            None,
        ),
        ("the release's folder is a symbolic link", *link(top), "build/release is a symbolic link", False, None),
        ("the build folder is a symbolic link", *link(os.path.dirname(top)), "build is a symbolic link", False, None),
        ("a file where the build folder goes", *file_for(os.path.dirname(top)), "build is not a folder", False, None),
        (
            "an earlier run's partial folder is a symbolic link",
            lambda: os.symlink(repo, folder + ".partial"),
            lambda: os.remove(folder + ".partial"),
            "build/release/package.partial is a symbolic link",
            True,
            None,
        ),
        (
            "the package's zip is immutable",
            chattr("+i"),
            chattr("-i"),
            "build/release/package/stewmgr-%s-win64.zip is immutable" % VERSION,
            True,
            no_chattr,
        ),
        (
            "the package's zip is append-only",
            chattr("+a"),
            lambda: subprocess.run(["chattr", "-R", "-a", top], capture_output=True, check=True),
            "build/release/package/stewmgr-%s-win64.zip is immutable or append-only" % VERSION,
            True,
            no_chattr,
        ),
        (
            "a folder inside the package folder",
            lambda: os.mkdir(os.path.join(folder, "inside")),
            lambda: shutil.rmtree(os.path.join(folder, "inside"), ignore_errors=True),
            "build/release/package/inside is a folder",
            True,
            None,
        ),
        (
            "the package folder is read-only",
            lambda: os.chmod(folder, 0o555),
            lambda: os.chmod(folder, 0o755),
            "build/release/package is read-only",
            True,
            None,
        ),
        (
            "the package folder's parent is read-only",
            lambda: os.chmod(top, 0o555),
            lambda: os.chmod(top, 0o755),
            "build/release is read-only",
            False,
            None,
        ),
    ]


class ReadmeSections(unittest.TestCase):
    def test_sections(self):
        """README.txt's sections for one kind of package: each kept in its
        own and dropped from the other, the marker lines from both; a
        marker out of place is refused, naming it."""
        text = b"top\r\n<<signed>>\r\nsigned\r\n<<end>>\r\n<<unsigned>>\r\nunsigned\r\n<<end>>\r\nfoot\r\n"
        for signed, wanted in ((True, b"top\r\nsigned\r\nfoot\r\n"), (False, b"top\r\nunsigned\r\nfoot\r\n")):
            with self.subTest(signed=signed):
                self.assertEqual(package.readme(text, signed), wanted)
        for label, wrong, message in (
            ("a section never ended", b"<<signed>>\r\nsigned\r\n", "a section without its <<end>>"),
            ("a section inside another", b"<<signed>>\r\n<<unsigned>>\r\n<<end>>\r\n", "<<unsigned>> inside a section"),
            ("an end without a section", b"top\r\n<<end>>\r\n", "<<end>> inside a section, or an end without"),
        ):
            with self.subTest(label):
                with self.assertRaisesRegex(package.PackageError, "^README.txt: " + message):
                    package.readme(wrong, True)


class FolderInTheWay(unittest.TestCase):
    def test_refused_before_building(self):
        """What stands where the package goes and could not be replaced is
        refused before anything is built, naming it; the package and what
        the link points at left as they were."""
        for row in range(len(in_the_way(os.path.join(WORK, "listed")))):
            repo = make_repository(os.path.join(WORK, "in-the-way-%d" % row))  # each row a repository of its own
            before = publish_old(repo)
            label, arrange, undo, message, locked, why_not = in_the_way(repo)[row]
            with self.subTest(label):
                if why_not:
                    self.skipTest(why_not)
                arrange()
                try:
                    status, output, _ = run_release(repo, environment())
                finally:
                    undo()
                self.assertEqual(status, 1, output)
                self.assertIn(message, output)
                self.assertNotIn("Traceback", output)
                self.assertFalse(
                    os.path.exists(os.path.join(repo, "build", "release", "source")),
                    "the sources were copied: %s" % output,
                )
                self.assertEqual(published(repo), before, "the package published before changed")
                # the lock, where the release got so far as to take it, and the package alone; a
                # refusal before it makes no lock's file (a read-only folder stops a normal user's
                # lock, so it is checked first)
                self.assertEqual(
                    sorted(set(os.listdir(os.path.join(repo, "build", "release"))) - {"release.lock"}), ["package"]
                )
                self.assertEqual(
                    os.path.exists(os.path.join(repo, "build", "release", "release.lock")),
                    locked,
                    "the lock's file, refused %s the lock" % ("after" if locked else "before"),
                )


if __name__ == "__main__":
    unittest.main(verbosity=2)
