"""Publication on its own (package.publish): a write that fails with
ENOSPC at each point, a run killed (SIGKILL) before each file-system
call, and a write that stores other bytes leave the old package or the
whole new one; the files and folders are flushed before the rename that
publishes them."""
import errno
import os
import signal
import unittest

from release_fixture import COMMIT_TIME, OLD, WORK, fresh_publication, fresh_work, package_files, publish_state, whole
from stewtools import package


def setUpModule():
    fresh_work()


KILLED = ((os, "write"), (os, "fsync"), (os, "rename"), (os, "mkdir"), (os, "open"), (os, "remove"),
          (os, "rmdir"), (os, "unlink"), (package, "exchange"))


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
        every n: the old package or the whole new one; the next run
        publishes."""
        n = 0
        while True:
            n += 1
            folder = fresh_publication("killed-%d" % n)
            child = os.fork()
            if child == 0:
                try:
                    kill_at(n)
                    package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                finally:
                    os._exit(0)
            status = os.waitpid(child, 0)[1]
            with self.subTest(call=n):
                files, _ = publish_state(folder)
                self.assertTrue(whole(files, "p.zip", OLD) or whole(files, "p.zip", package_files()),
                                "the package folder holds %r" % sorted(files))
                package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                files, beside = publish_state(folder)
                self.assertTrue(whole(files, "p.zip", package_files()))
                self.assertEqual(beside, [], "the next run left something beside it")
            if os.WIFEXITED(status):
                break
        self.assertGreater(n, 1, "no call was made")

    def test_flushed(self):
        """Publication flushes the zip, its .sha256 and their folder before
        the rename that publishes them, and the folder that holds the
        package after it: a first package (a plain rename) and a second (in
        place of the first)."""
        folder = os.path.join(WORK, "flushed", "package")
        os.makedirs(os.path.dirname(folder))
        real_fsync, real_rename, real_exchange = os.fsync, os.rename, package.exchange
        for run in ("first", "second"):
            events = []

            def fsync(fd):
                events.append(("fsync", os.readlink("/proc/self/fd/%d" % fd)))
                return real_fsync(fd)

            def rename(source, target, *args, **kwargs):
                events.append(("rename", os.path.realpath(target)))
                return real_rename(source, target, *args, **kwargs)

            def exchange(new, old):
                events.append(("rename", os.path.realpath(old)))
                return real_exchange(new, old)
            os.fsync, os.rename, package.exchange = fsync, rename, exchange
            try:
                package.publish(folder, "p.zip", package_files() if run == "first" else OLD, COMMIT_TIME)
            finally:
                os.fsync, os.rename, package.exchange = real_fsync, real_rename, real_exchange
            with self.subTest(run):
                final, partial = os.path.realpath(folder), os.path.realpath(folder) + ".partial"
                self.assertIn(("rename", final), events)
                published_at = events.index(("rename", final))
                before, after = events[:published_at], events[published_at + 1:]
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
                    return real_write(fd, data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]) if changed(data) else \
                        real_write(fd, data)
                os.write = write
                try:
                    with self.assertRaises(package.PackageError) as refused:
                        package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
                finally:
                    os.write = real_write
                self.assertTrue(any(message in str(refused.exception) for message in messages),
                                str(refused.exception))
                files, beside = publish_state(folder)
                self.assertTrue(whole(files, "p.zip", OLD), sorted(files))
                self.assertEqual(beside, [])


if __name__ == "__main__":
    unittest.main()
