"""How a release ends: a SIGTERM while it builds ends its builds; a
signal while a program is being started waits until it is on record; the
lock is refused while held, free once its holder is killed, and held by
the builds of a killed release until they end."""
import hashlib
import itertools
import os
import signal
import subprocess
import sys
import time
import unittest

from release_fixture import (
    HANG_SECONDS,
    TIMEOUT,
    VERSION,
    children_of,
    environment,
    fresh_work,
    lock_free,
    lock_refused,
    make_repository,
    publish_old,
    published,
    real_build,
    repository_of,
    running,
    with_copied_build,
)
from stewtools import release
from stewtools.release import children, main


def setUpModule():
    global WORK, BUILT
    WORK = fresh_work()
    BUILT = real_build("built")


# What ends a release: kill's default, a closed terminal or session, ^C, ^\\.
ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)
# When a signal reaches a starting release: so many seconds after its own
# code (its shell or its Python) runs, or it has blocked or caught them.
STARTING = (0, 0.0005, 0.001, 0.002, 0.005, 0.01, 0.02, 0.04, 0.08)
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


def descendants(pid):
    """Every process below pid, as /proc shows them now."""
    found, todo = [], [pid]
    while todo:
        try:
            below = children_of(todo.pop())
        except (FileNotFoundError, ProcessLookupError):
            continue  # gone meanwhile
        found += below
        todo += below
    return found


def lock_taken(top):
    """Whether the lock of top can be taken now."""
    try:
        os.close(main.lock(top))
        return True
    except release.ReleaseError:
        return False


ORPHANED_BUILD = """import sys
from stewtools import release
from stewtools.release import build, main
held = main.lock(sys.argv[1])
build.run_together([["sh", "-c", 'echo $$ > "$0.new" && mv "$0.new" "$0" && exec sleep 300', sys.argv[2]]],
                     [sys.argv[3]], held, release.clean_environment())
"""


# A build that starts a program of its own (sys.argv[4], in the build's
# group or out of it), which outlives it unless it is ended with it; the
# program's pid goes to a file.
ENDED_BUILD = """import os, sys
from stewtools import release
from stewtools.release import build, children, main
children.end_on_signals()
held = main.lock(sys.argv[1])
try:
    build.run_together([["sh", "-c", '$1 & echo $! > "$0.new" && mv "$0.new" "$0" && wait', sys.argv[2],
                           sys.argv[4]]],
                         [sys.argv[3]], held, release.clean_environment())
except children.Ended:
    with open(sys.argv[2]) as f:
        started = int(f.read())
    try:
        left = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        left = None
    if left is not None or os.path.exists("/proc/%d" % started):
        sys.exit("the build's program %d is left (a zombie not reaped, or still ending): %r" % (started, left))
    sys.exit(130)
"""


# A build that succeeds, leaving a program of its own (sys.argv[4]) running;
# the program's pid goes to a file.
LEFT_BUILD = """import sys
from stewtools import release
from stewtools.release import build, children, main
children.end_on_signals()
held = main.lock(sys.argv[1])
build.run_together([["sh", "-c", '$1 & echo $! > "$0.new" && mv "$0.new" "$0"', sys.argv[2], sys.argv[4]]],
                     [sys.argv[3]], held, release.clean_environment())
"""


# tools/release (its build copied: with_copied_build) with a SIGTERM to
# itself once the builds are compared (before publication), just before
# or just after the new package takes the old one's place, just before
# that fails, or once the release has done all but exit.
ENDED_PUBLISHING = """import errno, os, signal, sys
from stewtools.release import main, package
when, sys.argv[1:] = sys.argv[1], []
real_compare, real_put_in_place = main.compare, package.put_in_place
def compare(*args):
    found = real_compare(*args)
    if when == "compared":
        os.kill(os.getpid(), signal.SIGTERM)
    return found
def put_in_place(partial, folder):
    if when in ("swapping", "failing"):
        os.kill(os.getpid(), signal.SIGTERM)
    if when == "failing":
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), folder)
    real_put_in_place(partial, folder)
    if when == "swapped":
        os.kill(os.getpid(), signal.SIGTERM)
real_release = main.release
def released(*args):
    real_release(*args)
    if when == "released":
        os.kill(os.getpid(), signal.SIGTERM)
main.compare, package.put_in_place, main.release = compare, put_in_place, released
sys.exit(main.main())
"""


# tools/release (its build copied) whose output is a pipe no one reads any
# more (as under "| head") from the moment the builds are compared, or the
# new package has taken the old one's place.
OUTPUT_GONE = """import os, sys
from stewtools.release import main, package
when, sys.argv[1:] = sys.argv[1], []
real_compare, real_put_in_place = main.compare, package.put_in_place
def gone():
    read, write = os.pipe()
    os.close(read)
    os.dup2(write, 1)
def compare(*args):
    found = real_compare(*args)
    if when == "compared":
        gone()
    return found
def put_in_place(partial, folder):
    real_put_in_place(partial, folder)
    if when == "swapped":
        gone()
main.compare, package.put_in_place = compare, put_in_place
sys.exit(main.main())
"""


def its_own_code_runs(pid, number):
    """Whether the program at pid is tools/release's own (a shell or
    Python), or has blocked or caught signal number: from then on a signal
    is the release's to handle (before it, the kernel is still loading the
    program)."""
    try:
        program = os.path.basename(os.readlink("/proc/%d/exe" % pid))
        with open("/proc/%d/status" % pid) as f:
            fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return True  # gone: its status says what happened
    mask = 1 << (number - 1)
    return program.startswith(("python", "dash", "bash", "sh")) or bool(
        (int(fields["SigBlk"], 16) | int(fields["SigCgt"], 16)) & mask
    )


class Ending(unittest.TestCase):
    maxDiff = None  # a release that ends otherwise shows all it said, its traceback included

    def test_signal_while_starting(self):
        """Each ending signal at each moment of the release's start, from
        the first its own code runs (the shell's, Python's own start-up,
        the imports): one line, exit 130, no traceback, nothing of it left
        running, the lock free, the package published before as it was."""
        repo = make_repository(os.path.join(WORK, "starting"))
        before = publish_old(repo)
        for number, delay in itertools.product(ENDING, STARTING):
            with self.subTest(signal=signal.Signals(number).name, delay=delay):
                run = subprocess.Popen(
                    ["./tools/release"], cwd=repo, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.PIPE
                )
                try:
                    while not its_own_code_runs(run.pid, number):
                        pass
                    if delay:
                        time.sleep(delay)
                    started = descendants(run.pid)
                    run.send_signal(number)
                    out, err = run.communicate(timeout=TIMEOUT)
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.wait()
                said = err.decode("utf-8", "replace")
                self.assertEqual(
                    (run.returncode, said),
                    (130, "release: ended by %s; nothing published\n" % signal.Signals(number).name),
                    out.decode(),
                )
                left = [pid for pid in started if running(pid)]
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
                self.assertEqual(left, [], "what the release started still runs")
                self.assertTrue(lock_taken(os.path.join(repo, "build", "release")), "the lock is held")
                self.assertEqual(published(repo), before, "the package published before changed")

    def test_signal_while_building(self):
        """SIGTERM, SIGINT, SIGHUP or SIGQUIT while the release builds: it ends the
        builds and all they started, says so, exits 130 and publishes
        nothing; the next run can take the lock at once."""
        repo = make_repository(os.path.join(WORK, "ended"))
        before = publish_old(repo)
        for number in ENDING:
            with self.subTest(signal.Signals(number).name):
                self.end_while_building(repo, number, before)

    def signal_while_building(self, command, repo, number):
        """Runs command (tools/release) in repo and sends it number once its
        builds have started (a failure if it ended before): its status, all
        it said, the processes it had started then, and whether the lock was
        free as soon as it had exited."""
        run = subprocess.Popen(command, cwd=repo, env=environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        builds, lines, started, ended_at_once = [], [], [], False
        try:
            for line in run.stdout:
                lines.append(line)
                if line.startswith(b"release: sources:"):
                    break
            while run.poll() is None and not builds:  # the builds start right after that line
                builds = started_builds(run.pid)
            started = descendants(run.pid)
            run.send_signal(number)
            output = b"".join(lines) + run.communicate(timeout=TIMEOUT)[0]
            ended_at_once = lock_taken(os.path.join(repo, "build", "release"))
        finally:
            if run.poll() is None:
                run.kill()
                run.wait()
        text = output.decode("utf-8", "replace")
        self.assertTrue(builds, "the release ended before its builds started:\n%s" % text)
        return run.returncode, text, started, ended_at_once

    def end_while_building(self, repo, number, before):
        returncode, text, started, ended_at_once = self.signal_while_building(["./tools/release"], repo, number)
        self.assertEqual(returncode, 130, text)
        self.assertIn("release: ended by %s; nothing published" % signal.Signals(number).name, text)
        left = [pid for pid in started if running(pid)]
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "what the release started still runs")
        self.assertTrue(ended_at_once, "the next run could not take the lock at once")
        self.assertEqual(published(repo), before, "the package published before changed")

    def test_hangup_under_nohup(self):
        """Started under nohup (SIGHUP ignored), SIGHUP while the release
        builds: it goes on, publishes and exits 0."""
        repo = make_repository(os.path.join(WORK, "nohup"))
        returncode, text, _, _ = self.signal_while_building(["nohup", "./tools/release"], repo, signal.SIGHUP)
        self.assertEqual(returncode, 0, text)
        self.assertIn("release: package ", text)

    def test_signal_ends_what_builds_started(self):
        """An ending signal ends what the builds started too, before the
        release exits: nothing runs, and the lock is free at once."""
        rows = [("in the build's group", "sleep 300")]
        for (label, program), number in itertools.product(rows, ENDING):
            with self.subTest(label, signal=signal.Signals(number).name):
                top = os.path.join(WORK, "ended-build-%d-%s" % (number, program.split()[0]))
                marker = os.path.join(top, "started.pid")
                os.makedirs(top)
                run = subprocess.Popen(
                    [sys.executable, "-c", ENDED_BUILD, top, marker, os.path.join(top, "log"), program]
                )
                try:
                    while not os.path.exists(marker) and run.poll() is None:
                        time.sleep(0.05)
                    run.send_signal(number)
                    try:
                        run.wait(timeout=HANG_SECONDS)
                        hung = False
                    except subprocess.TimeoutExpired:
                        hung = True
                    free = lock_taken(top)
                finally:
                    if run.poll() is None:
                        run.kill()
                        run.wait()
                self.assertTrue(os.path.exists(marker), "the build never started its program")
                with open(marker) as f:
                    started = int(f.read())
                left = running(started)
                if left:
                    os.kill(started, signal.SIGKILL)
                self.assertFalse(
                    hung,
                    "the release did not exit within %d s of the signal: it waits for what its "
                    "build started" % HANG_SECONDS,
                )
                self.assertEqual(run.returncode, 130)
                self.assertFalse(left, "what the build started still runs")
                self.assertTrue(free, "the lock is still held once the release has exited")

    def test_build_leaves_a_program(self):
        """A build that succeeds but leaves a program running in its group:
        the release ends it with the build, so that nothing of it runs in
        the build folders or holds the lock afterwards."""
        for label, program in [("in the build's group", "sleep 300")]:
            with self.subTest(label):
                top = os.path.join(WORK, "left-%s" % program.split()[0])
                marker = os.path.join(top, "started.pid")
                os.makedirs(top)
                try:
                    done = subprocess.run(
                        [sys.executable, "-c", LEFT_BUILD, top, marker, os.path.join(top, "log"), program],
                        timeout=HANG_SECONDS,
                        check=False,
                    )
                except subprocess.TimeoutExpired:
                    done = None
                self.assertTrue(os.path.exists(marker), "the build never started its program")
                with open(marker) as f:
                    started = int(f.read())
                left, free = running(started), lock_taken(top)
                if left:
                    os.kill(started, signal.SIGKILL)
                    while running(started):
                        time.sleep(0.05)
                self.assertIsNotNone(
                    done,
                    "the release did not exit within %d s of its build's end: it waits for "
                    "what the build left" % HANG_SECONDS,
                )
                self.assertEqual(done.returncode, 0)
                self.assertFalse(left, "what the build left still runs once the release has exited")
                self.assertTrue(free, "the lock is still held once the release has exited")

    def test_signal_at_the_swap(self):
        """A SIGTERM before publication leaves the old package and says
        nothing was published; one during publication waits until it is
        done, then says what is in place, or that nothing was if it failed;
        one once all is done does not end it."""
        repo = repository_of(BUILT, os.path.join(WORK, "swap"))
        name = "stewmgr-%s-win64.zip" % VERSION
        in_place = "release: ended by SIGTERM after the new package was put in place: build/release/package/%s: " % name
        for when, status, said in (
            ("compared", 130, "release: ended by SIGTERM; nothing published"),
            ("swapping", 130, in_place),
            ("swapped", 130, in_place),
            ("failing", 130, "release: ended by SIGTERM; nothing published"),
            ("released", 0, "release: package build/release/package/%s: " % name),
        ):
            with self.subTest(when):
                before = publish_old(repo)
                done = subprocess.run(
                    [sys.executable, "-c", with_copied_build(ENDED_PUBLISHING, BUILT), when],
                    cwd=repo,
                    capture_output=True,
                    env=dict(environment(), PYTHONPATH=os.environ["PYTHONPATH"]),
                    timeout=TIMEOUT,
                )
                text = (done.stdout + done.stderr).decode("utf-8", "replace")
                self.assertEqual(done.returncode, status, text)
                self.assertIn(said, text)
                if when not in ("compared", "failing"):
                    self.assertNotIn("nothing published", text)
                now = published(repo)
                if when in ("compared", "failing"):
                    self.assertEqual(now, before, "the package published before changed")
                else:
                    self.assertNotEqual(now, before, "the new package is not in place")
                    self.assertIn(
                        "%s  %s" % (hashlib.sha256(now[name]).hexdigest(), name), now[name + ".sha256"].decode()
                    )
                    self.assertIn(hashlib.sha256(now[name]).hexdigest(), text)

    def test_output_gone(self):
        """The release's output closed while it runs: one line on stderr
        that says which package is in place, exit 1, and no traceback."""
        repo = repository_of(BUILT, os.path.join(WORK, "output-gone"))
        name = "stewmgr-%s-win64.zip" % VERSION
        for when, said in (
            ("compared", "release: cannot write to its output: Broken pipe"),
            ("swapped", "after the new package was put in place: build/release/package/%s: " % name),
        ):
            with self.subTest(when):
                before = publish_old(repo)
                done = subprocess.run(
                    [sys.executable, "-c", with_copied_build(OUTPUT_GONE, BUILT), when],
                    cwd=repo,
                    capture_output=True,
                    env=dict(environment(), PYTHONPATH=os.environ["PYTHONPATH"]),
                    timeout=TIMEOUT,
                )
                text = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, text)
                self.assertIn(said, text)
                self.assertNotIn("nothing published" if when == "swapped" else "put in place", text)
                self.assertNotIn("Exception", text)
                self.assertEqual(len(text.splitlines()), 1, text)
                now = published(repo)
                if when == "compared":
                    self.assertEqual(now, before, "the package published before changed")
                else:
                    self.assertNotEqual(now, before, "the new package is not in place")
                    self.assertIn(hashlib.sha256(now[name]).hexdigest(), text)

    def test_signal_while_starting_a_program(self):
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
        child = subprocess.Popen(
            [
                sys.executable,
                "-c",
                "import sys, time\nfrom stewtools.release import main\n"
                "main.lock(sys.argv[1])\nprint('held', flush=True)\ntime.sleep(300)",
                top,
            ],
            stdout=subprocess.PIPE,
        )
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
