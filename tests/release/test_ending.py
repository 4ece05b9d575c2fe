"""How a release ends: a SIGTERM while it builds ends its builds; a
signal while a program is being started waits until it is on record; the
lock is refused while held, free once its holder is killed, and held by
the builds of a killed release until they end."""
import os
import signal
import subprocess
import sys
import time
import unittest

from release_fixture import TIMEOUT, children_of, environment, fresh_work, lock_free, lock_refused, \
    make_repository, publish_old, published, running
from stewtools import children


def setUpModule():
    global WORK
    WORK = fresh_work()


CLOCK_NANOSLEEP = 230  # x86-64's: where Popen.wait(timeout) sleeps between its polls


def started_builds(pid):
    """The two builds that pid started, once it waits for them (asleep in
    Popen.wait, so no longer inside starting one), else []."""
    started = children_of(pid)
    try:
        with open("/proc/%d/syscall" % pid) as f:
            waiting = f.read().split()[0] == str(CLOCK_NANOSLEEP)
    except (FileNotFoundError, IndexError):
        return []
    return started if waiting and len(started) == 2 else []


ORPHANED_BUILD = """import sys
from stewtools import release
held = release.lock(sys.argv[1])
release.run_together([["sh", "-c", 'echo $$ > "$0.new" && mv "$0.new" "$0" && exec sleep 300', sys.argv[2]]],
                     [sys.argv[3]], held, release.clean_environment())
"""


class Ending(unittest.TestCase):
    def test_sigterm_while_building(self):
        """SIGTERM while the release builds: it ends the builds it started,
        says so, exits 130 and publishes nothing."""
        repo = make_repository(os.path.join(WORK, "ended"))
        before = publish_old(repo)
        run = subprocess.Popen(["./tools/release"], cwd=repo, env=environment(), stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
        builds, lines = [], []
        try:
            for line in run.stdout:
                lines.append(line)
                if line.startswith(b"release: sources:"):
                    break
            while run.poll() is None and not builds:  # the builds start right after that line
                builds = started_builds(run.pid)
            run.send_signal(signal.SIGTERM)
            output = b"".join(lines) + run.communicate(timeout=TIMEOUT)[0]
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        text = output.decode("utf-8", "replace")
        self.assertTrue(builds, "the release ended before its builds started:\n%s" % text)
        self.assertEqual(run.returncode, 130, text)
        self.assertIn("release: ended by SIGTERM; nothing published", text)
        for pid in builds:
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    still = running(pid) and b"cmake" in f.read()
            except FileNotFoundError:
                still = False
            self.assertFalse(still, "a build it started (pid %d) still runs" % pid)
        self.assertEqual(published(repo), before, "the package published before changed")

    def test_signal_while_starting(self):
        """A signal while a program is being started ends the release only
        once the program is on record, so that the release ends it too."""
        previous = {number: signal.getsignal(number) for number in children.ENDING}
        children.end_on_signals()
        recorded = []
        try:
            with self.assertRaises(children.Ended, msg="the signal did not end the release"):
                with children.starting():
                    os.kill(os.getpid(), signal.SIGTERM)
                    recorded.append("the program")
        finally:
            for number, handler in previous.items():
                signal.signal(number, handler)
        self.assertEqual(recorded, ["the program"], "the signal ended the release before the program was on record")

    def test_stale_lock(self):
        """A lock is refused while held and free once its holder is killed."""
        top = os.path.join(WORK, "lock")
        child = subprocess.Popen([sys.executable, "-c", "import sys, time\nfrom stewtools import release\n"
                                  "release.lock(sys.argv[1])\nprint('held', flush=True)\ntime.sleep(300)", top],
                                 stdout=subprocess.PIPE)
        try:
            self.assertEqual(child.stdout.readline(), b"held\n", "the holder did not take the lock")
            lock_refused(self, top, "while its holder ran")
        finally:
            child.kill()
            child.wait()
            child.stdout.close()
        lock_free(self, top, "after its holder was killed")

    def test_orphaned_build(self):
        """A release killed while it builds leaves its builds running in the
        folders the next run would clear: they hold the lock until they end."""
        top, marker = os.path.join(WORK, "orphans"), os.path.join(WORK, "orphan.pid")
        os.makedirs(top)
        child = subprocess.Popen([sys.executable, "-c", ORPHANED_BUILD, top, marker, os.path.join(top, "build.log")])
        try:
            while not os.path.exists(marker) and child.poll() is None:
                time.sleep(0.05)
        finally:
            child.kill()
            child.wait()
        self.assertTrue(os.path.exists(marker), "the build never started")
        with open(marker) as f:
            orphan = int(f.read())
        try:
            lock_refused(self, top, "while the killed run's build still ran")
        finally:
            os.kill(orphan, signal.SIGKILL)
            while running(orphan):
                time.sleep(0.05)
        lock_free(self, top, "after the build ended")


if __name__ == "__main__":
    unittest.main()
