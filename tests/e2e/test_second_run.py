"""The prefix of a run that is still going, on a prefix of its own (e2e.py
second-run).

A setup and a cleanup by a second run while another one uses the prefix
are refused, and touch nothing of it.  The watcher ends the server once
its run has gone, however it went (a Ctrl-C of the run's process group
included), not once another run has taken over, and once a run killed
during the setup has gone.  Ending the watcher that a stale watcher file
names signals no process that is not that watcher.
"""
import fcntl
import os
import shlex
import shutil
import signal
import subprocess
import sys
import time

from stewtest.e2e_checks import START_SECONDS, PrefixCase, driver, no_unshare, read_or_none, script
from stewtest.e2e_prefix import SetupError
from stewtools.wine import BOOT_SECONDS, GONE_SECONDS, WinePrefix, run


def watcher_file(prefix):
    """What the prefix's watcher file holds, or None."""
    return read_or_none(prefix.path + ".watcher")


def ended(pid, limit):
    """Waits until process pid has ended (or is left unreaped) or limit
    seconds have passed; whether it has."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def stand_in_run():
    """A process that stands in for a run (CTest) still going: it goes on
    while this check does, and ends once it has gone, however it ended,
    so that a killed check leaves no run that keeps its prefix."""
    return subprocess.Popen(
        ["sh", "-c", "while kill -0 %d 2>/dev/null; do sleep 0.1; done" % os.getpid()], stdin=subprocess.DEVNULL
    )


# The setup's part in a run: a process of the run's process group that
# leaves the prefix's watcher and ends.  Its arguments: the prefix, the
# wineserver its watcher ends.
LEAVE_A_WATCHER = (
    "import os, sys\n"
    "from stewtools.wine import WinePrefix\n"
    "prefix = WinePrefix(sys.argv[1])\n"
    "prefix.wineserver = sys.argv[2]\n"
    "prefix.end_when_gone(os.getppid())\n"
)


def watched_run(prefix):
    """A stand-in for a run (CTest) in a process group of its own, as a
    terminal's foreground job is, whose setup (a child in that group, as
    e2e.py setup is CTest's) leaves the prefix's watcher; it then goes on
    as stand_in_run does.  The watcher watches it."""
    process = subprocess.Popen(
        [
            "sh",
            "-c",
            '"$@" && echo left; while kill -0 %d 2>/dev/null; do sleep 0.1; done' % os.getpid(),
            "sh",
            sys.executable,
            "-c",
            LEAVE_A_WATCHER,
            prefix.path,
            prefix.wineserver,
        ],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        process_group=0,
    )
    with process.stdout:
        left = process.stdout.readline()
    if left != b"left\n":
        process.kill()
        process.wait()
        raise SetupError("the stand-in run's setup left no watcher for %s" % prefix.path)
    return process


def ctrl_c(prefix, watched):
    # A terminal's Ctrl-C: SIGINT to the run's whole process group, which
    # ends the run (and would end a watcher that had stayed in it, before
    # it could end the server).
    os.killpg(watched.pid, signal.SIGINT)
    watched.wait()


def taken_over(prefix, watched):
    prefix.stop_watcher()  # as a later run's setup does


def waits_for_a_lock(pid, limit):
    """Waits until process pid is blocked on a file lock (as /proc/locks
    says) or limit seconds have passed; whether it is."""
    deadline = time.monotonic() + limit
    while True:
        with open("/proc/locks") as f:
            if any(line.split()[1:2] == ["->"] and line.split()[5:6] == [str(pid)] for line in f):
                return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def taken_over_at_the_last_look(prefix, watched):
    # The run goes while a later run holds the watcher's lock, and that
    # run has the prefix (its own token in the file) before the watcher
    # gets the lock for its last look.
    with open(prefix.path + ".watcher.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        watcher = int(watcher_file(prefix).split()[-1])
        watched.kill()
        watched.wait()
        if not waits_for_a_lock(watcher, START_SECONDS):
            raise SetupError("the watcher (pid %d) never came to wait for its lock once its run had gone" % watcher)
        with open(prefix.path + ".watcher", "w") as f:
            f.write("a-later-run's-token\n")


# The watcher of a prefix, with a stand-in wineserver that notes its
# arguments: what happens while the run it watches goes on (act(prefix,
# the run), which may end the run), whether the watcher then ends the
# server (1) or not (0).
WATCHER_ROWS = [
    ("the run goes", lambda prefix, watched: None, 1),
    ("a Ctrl-C of the run", ctrl_c, 1),
    ("a later run takes the prefix over, then the run goes", taken_over, 0),
    (
        "the run goes, and a later run takes the prefix over before the watcher's last look",
        taken_over_at_the_last_look,
        0,
    ),
]


# The steps of a setup at which its run is killed (CTest and the setup
# together, as a kill of the run's process group would): what, a shell
# pattern for the arguments of the Wine command that the step runs, which
# a stand-in wine holds there.  However far the setup got, its server and
# every program of the prefix end once the run has gone.
SETUP_STEPS = [
    ("its first boot", "wineboot -i"),
    ("its boot with a persistent server", "wineboot"),
    ("its registry change", "reg add *ServicesPipeTimeout*"),
]


def holding_wine(prefix, pattern, reached):
    """A stand-in wine beside the prefix that runs the prefix's wine, but
    instead of a command whose arguments match pattern writes its caller's
    pid (the setup's) to the file reached, and waits while that caller and
    this check go on (so that it never outlives either)."""
    path = os.path.join(os.path.dirname(prefix.path), "holding-wine")
    return script(
        path,
        '#!/bin/sh\ncase "$*" in\n'
        '    %s) echo "$PPID" >%s.new && mv %s.new %s\n'
        '        while kill -0 "$PPID" 2>/dev/null && kill -0 %d 2>/dev/null; do sleep 0.1; done\n'
        "        exit 1 ;;\n"
        'esac\nexec %s "$@"\n'
        % (
            pattern.replace(" ", "\\ "),
            *[shlex.quote(reached)] * 3,
            os.getpid(),
            shlex.quote(shutil.which(prefix.wine) or prefix.wine),
        ),
    )


def wait_for_file(path, process):
    """Waits until the file at path exists while process (a Popen) goes
    on; SetupError if it ends first."""
    deadline = time.monotonic() + BOOT_SECONDS
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise SetupError("the setup did not reach %s (status %s)" % (path, process.poll()))
        time.sleep(0.05)


def wine_left(prefix, limit):
    """The prefix's Wine processes still there after up to limit seconds."""
    deadline = time.monotonic() + limit
    while prefix.wine_processes() and time.monotonic() < deadline:
        time.sleep(0.2)
    return prefix.wine_processes()


# The first run's watcher file as a second run may find it: what, its
# text from the whole one.  Its token and run are written before the
# watcher is started, its watcher's pid after.
def watcher_file_forms(whole):
    return [
        ("whole", whole),
        ("its watcher's pid not yet written", "".join(whole.splitlines(True)[:2])),
    ]


# A watcher file that a run long gone left (the machine restarted since,
# say): the watcher's pid, its last line, is some other process's by now.
# Ending "its watcher", as a setup or cleanup does, signals none of them:
# what, what it takes (None, or why it cannot be tried here), the
# process's command line and the one it runs as once started ({token}:
# the file's token).
SLEEPER = [sys.executable, "-c", "import time; time.sleep(300)", "{token}"]
STALE_WATCHERS = [
    ("a process that is no watcher", lambda: None, ["sleep", "300"], ["sleep", "300"]),
    (
        "a process in another mount namespace whose command line holds the token",
        no_unshare,
        ["unshare", "-m", *SLEEPER],
        SLEEPER,
    ),
]


def runs_as(process, argv):
    """Waits until process (a Popen) runs with the command line argv;
    SetupError if it does not in START_SECONDS."""
    wanted = b"".join(os.fsencode(word) + b"\0" for word in argv)
    deadline = time.monotonic() + START_SECONDS
    while read_bytes("/proc/%d/cmdline" % process.pid) != wanted:
        if process.poll() is not None or time.monotonic() > deadline:
            raise SetupError("%s did not start (status %s)" % (" ".join(argv), process.poll()))
        time.sleep(0.05)


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


class SecondRun(PrefixCase):
    def test_second_run(self):
        # A run that is still going (here a stand-in process, watched as
        # CTest is) keeps the prefix: a second run's setup and cleanup,
        # started from elsewhere, each fail with a message and leave its
        # watcher as it was.
        prefix = self.prefix
        first = stand_in_run()
        try:
            prefix.end_when_gone(first.pid)
            whole = watcher_file(prefix)
            for form, watching in watcher_file_forms(whole):
                with open(prefix.path + ".watcher", "w") as f:
                    f.write(watching)
                for step in ("setup", "cleanup"):
                    with self.subTest(step, watcher_file=form):
                        done = run(
                            driver(prefix.path, prefix.wine, step), 120, stdin=subprocess.DEVNULL, capture_output=True
                        )
                        said = (done.stdout + done.stderr).decode("utf-8", "replace")
                        self.assertNotEqual(done.returncode, 0, said)
                        self.assertIn("in use by another run (pid %d)" % first.pid, said)
                        self.assertEqual(watcher_file(prefix), watching, "the first run's watcher was changed")
            with open(prefix.path + ".watcher", "w") as f:
                f.write(whole)  # so that its watcher is ended below
        finally:
            first.kill()
            first.wait()
            prefix.remove()  # and whatever a second run made of it

    def test_watcher(self):
        prefix = WinePrefix(self.prefix.path + "-watched")
        prefix.wineserver = os.path.join(os.path.dirname(prefix.path), "stand-in-wineserver")
        noted = prefix.wineserver + ".called"
        script(prefix.wineserver, '#!/bin/sh\necho "$@" >>%s\n' % shlex.quote(noted))
        for what, act, ends in WATCHER_ROWS:
            with self.subTest(what):
                if os.path.exists(noted):
                    os.remove(noted)
                watched = watched_run(prefix)
                try:
                    with open(prefix.path + ".watcher") as f:
                        watcher = int(f.read().split()[-1])
                    self.assertFalse(ended(watcher, 1), "the watcher ended while its run goes on")
                    act(prefix, watched)
                finally:
                    watched.kill()
                    watched.wait()
                self.assertTrue(ended(watcher, 60), "the watcher is still running once its run has gone")
                self.assertEqual(read_or_none(noted), "-k\n" if ends else None)
        prefix.stop_watcher()

    def test_interrupted_setup(self):
        prefix = self.prefix
        reached = prefix.path + ".step-reached"
        for what, pattern in SETUP_STEPS:
            with self.subTest(what):
                if os.path.exists(reached):
                    os.remove(reached)
                setup = driver(prefix.path, holding_wine(prefix, pattern, reached), "setup")
                # The shell stands in for CTest: the run whose end the
                # setup's server follows.  Both are in this check's process
                # group, which a kill of the whole run reaches.
                ctest = subprocess.Popen(
                    ["sh", "-c", '"$@"; :', "sh", *setup], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL
                )
                try:
                    wait_for_file(reached, ctest)
                    with open(reached) as f:
                        os.kill(int(f.read()), signal.SIGKILL)  # the setup
                finally:
                    ctest.kill()
                    ctest.wait()
                try:
                    left = wine_left(prefix, GONE_SECONDS)
                    self.assertEqual(
                        left, [], "Wine processes of %s outlive a run killed during %s" % (prefix.path, what)
                    )
                finally:
                    prefix.remove()

    def test_stale_watcher_file(self):
        prefix = WinePrefix(self.prefix.path + "-stale")
        token = "stewtools-watcher-1-1"
        gone = subprocess.Popen(["true"], stdin=subprocess.DEVNULL)
        gone.wait()
        for what, unavailable, command, started_as in STALE_WATCHERS:
            with self.subTest(what):
                why_not = unavailable()
                if why_not:
                    self.skipTest(why_not)
                other = subprocess.Popen(
                    [word.format(token=token) for word in command], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL
                )
                try:
                    runs_as(other, [word.format(token=token) for word in started_as])
                    with open(prefix.path + ".watcher", "w") as f:
                        f.write("%s\n%d 1\n%d\n" % (token, gone.pid, other.pid))
                    prefix.stop_watcher()
                    self.assertIsNone(watcher_file(prefix), "the watcher file stays")
                    with self.assertRaises(subprocess.TimeoutExpired, msg="it was signalled"):
                        other.wait(1)
                finally:
                    other.kill()
                    other.wait()
