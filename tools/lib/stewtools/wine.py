"""A private Wine prefix with a persistent wineserver.

Every Wine command runs with the prefix's own environment, under a UTF-8
locale (under C or an ungenerated locale Wine clears the high bit of every
argument byte, so bytes nobody typed as a word could reach the program as
one), and with a time limit: a command that runs past it is ended and
WineTimeout raised.  Background processes get /dev/null for stdin and
stdout and a file for stderr, so that no captured pipe is held open by
them; a setup step that fails raises WineError with what Wine said.
"""
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from stewtools import watcher
from stewtools.watcher import started

DEVNULL = subprocess.DEVNULL
COMMAND_SECONDS = 120  # one Wine command; a prefix's first boot takes longer
BOOT_SECONDS = 300
GONE_SECONDS = 60  # a server's processes, once it has been told to end
# Wine maps a few things at fixed addresses (the shared user data at
# 0x7ffe0000 among them), and Debian's Wine has no preloader to reserve
# them before the C library's heap is placed.  Linux places a 64-bit
# program's heap anywhere in the GiB after its image, and Debian 12's
# Wine 8 loader sits at 0x7d000000 (measured for a program there: heaps
# from 0x7d0ff000 to 0xbcfe6000), so now and then (once in about 6,000
# starts on a busy machine) the heap lands on one of those addresses and
# the Wine program ends during its start-up (CreateProcessW fails with
# 1359, sc exits 1 as for a missing service).  Every Wine program here
# runs with address randomization off, a personality flag that the
# processes it starts keep, so each start lays memory out alike.
FIXED_LAYOUT = ["setarch", "-R"]
ADDR_NO_RANDOMIZE = 0x0040000  # the flag, as /proc/PID/personality shows it
# What start.exe (which runs sc) prints on stdout, and Wine on stderr
# under SC_DEBUG, when a program ends so all the same: sc's exit 1 is then
# an error, not a missing service.
NOT_STARTED = b"ShellExecuteEx failed: Internal error."
SC_DEBUG = "-all,err+virtual"
NOT_MAPPED = b"failed to map the shared user data"
# setarch's status when it could not run the program it was given (Wine
# missing, or not executable): sc never ran.
NOT_RUN = (126, 127)


class WineError(RuntimeError):
    """A Wine command failed; the message says which and what Wine said."""


class WineTimeout(WineError):
    """A command or a wait for a service's state ran past its limit."""


class ServerGone(WineError):
    """The prefix's wineserver, which its services live in, has ended."""


def run(args, timeout, **options):
    """subprocess.run with a time limit that ends the child and raises
    WineTimeout."""
    try:
        return subprocess.run(args, timeout=timeout, **options)
    except subprocess.TimeoutExpired as expired:
        raise WineTimeout("%s still running after %d s: ended" % (" ".join(map(str, args)), timeout)) from expired


def fixed_layout():
    """FIXED_LAYOUT, once a program it runs is seen with the flag;
    WineError if this machine refuses it (a container's default seccomp
    profile does) or the setarch found does not give it."""
    try:
        done = run(FIXED_LAYOUT + ["cat", "/proc/self/personality"], 30, stdin=DEVNULL, capture_output=True)
    except OSError as error:
        raise WineError("%s: %s (util-linux)" % (" ".join(FIXED_LAYOUT), error)) from error
    if done.returncode != 0:
        raise WineError("Wine runs here with address randomization off (%s), which this machine refuses: %s; "
                        "in a container, run it with --security-opt seccomp=unconfined" % (
                            " ".join(FIXED_LAYOUT),
                            done.stderr.decode("utf-8", "replace").strip() or "status %d" % done.returncode))
    shown = done.stdout.decode("utf-8", "replace").strip()
    if not re.fullmatch(r"[0-9a-fA-F]+", shown) or not int(shown, 16) & ADDR_NO_RANDOMIZE:
        raise WineError("Wine runs here with address randomization off (%s), which %s did not turn off (a program it "
                        "ran has personality %s): util-linux's setarch does" % (
                            " ".join(FIXED_LAYOUT), shutil.which(FIXED_LAYOUT[0]), shown or "unknown"))
    return list(FIXED_LAYOUT)


def sees_as_we_do(pid):
    """Whether process pid shares this process's root directory (device and
    inode) and mount namespace.  A process under another root (a chroot, a
    container) or in another mount namespace may hold the same WINEPREFIX
    text for a prefix of its own at the same path: it is never this
    prefix's, whatever it is called.  A process this one may not look into
    is not this prefix's either."""
    try:
        for what in ("root", "ns/mnt"):
            theirs = os.stat("/proc/%s/%s" % (pid, what))
            ours = os.stat("/proc/self/%s" % what)
            if (theirs.st_dev, theirs.st_ino) != (ours.st_dev, ours.st_ino):
                return False
    except OSError:
        return False
    return True


def windows_path(path):
    """The path as Wine's programs see it (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinePrefix:
    def __init__(self, path, wine="wine", starter=None):
        """starter: a Windows program that starts the service it is given
        and prints the manager's error (Wine's sc prints none), or None.
        The first command() checks that this machine can run Wine as
        FIXED_LAYOUT says (check_layout): what runs no Wine program, such
        as ending the server or removing the prefix, works without."""
        self.path = os.path.abspath(path)
        self.layout = None  # FIXED_LAYOUT, once fixed_layout() has allowed it
        self.wine = wine
        self.starter = starter
        self.server = None  # (pid, start) of the server held (hold_server)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LANG", "LANGUAGE")
                    and not k.startswith("LC_")}
        self.env.update({
            "WINEPREFIX": self.path,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LC_ALL": "C.UTF-8",
        })
        self.wineserver = shutil.which("wineserver") or "wineserver"

    # ---- the prefix and its server ----

    def exists(self):
        return os.path.isfile(os.path.join(self.path, "system.reg"))

    def pids(self, runs):
        """The Unix processes of this prefix (their environment names it,
        they are this user's, and they see the file system as this
        process does) for which runs(pid) is true; runs may raise OSError.
        Every lookup of the prefix's processes is this one.  Another
        user's processes, which only root could signal, are never this
        prefix's: Wine gives each user a server of their own."""
        wanted = b"WINEPREFIX=" + os.fsencode(self.path)
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.stat("/proc/%s" % pid).st_uid != os.getuid() or not sees_as_we_do(pid) or not runs(pid):
                    continue
                with open("/proc/%s/environ" % pid, "rb") as environ:
                    if wanted in environ.read().split(b"\0"):
                        found.append(int(pid))
            except OSError:
                continue
        return found

    def servers(self):
        """The pids of this prefix's wineservers."""
        return self.pids(lambda pid: os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wineserver"))

    def server_running(self):
        """Whether a wineserver is up for this prefix."""
        return bool(self.servers())

    def hold_server(self):
        """Takes the prefix's running server as the one its services live
        in (a program run when none is up boots a short-lived one of its
        own, whose services die with that program); ServerGone if there is
        none."""
        for pid in self.servers():
            start = started(pid)
            if start is not None:  # else it has ended since it was found
                self.server = (pid, start)
                return
        raise ServerGone("setup fault: the wineserver of %s has gone (none is running for it)" % self.path)

    def server_gone(self):
        """Whether the server held has ended since."""
        return self.server is not None and started(self.server[0]) != self.server[1]

    def check_server(self):
        """Raises ServerGone if the server held has ended since."""
        if self.server_gone():
            raise ServerGone("setup fault: the wineserver of %s (pid %d) has gone, and every service with it" % (
                self.path, self.server[0]))

    def wine_processes(self):
        """The prefix's Wine processes: its server and its programs."""
        return self.pids(lambda pid: os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wine"))

    def _quiet(self, args, check=True, timeout=COMMAND_SECONDS):
        """Runs a command of the prefix's setup.  With check, a failure
        raises WineError with the status and Wine's last line on stderr, or
        else on stdout (where start.exe says that a program ended during its
        start-up)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            done = run(args, timeout, env=self.env, stdin=DEVNULL, stdout=out, stderr=err)
            if check and done.returncode != 0:
                said = []
                for stream in (out, err):
                    stream.seek(0)
                    said += [line.strip() for line in stream.read().decode("utf-8", "replace").splitlines()
                             if line.strip()]
                shown = args[len(FIXED_LAYOUT):] if args[:len(FIXED_LAYOUT)] == FIXED_LAYOUT else args
                raise WineError("%s exited %d in %s: %s" % (" ".join(map(os.path.basename, shown[:2])),
                                                            done.returncode, self.path,
                                                            said[-1] if said else "nothing on stdout or stderr"))
        return done

    def boot(self, linger=None):
        """Makes the prefix if needed and leaves a persistent server with a
        single services.exe running in it: for good, or for linger seconds
        after the last program (services included) has ended."""
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if not self.exists():
            self._quiet(self.command("wineboot", "-i"), timeout=BOOT_SECONDS)
        # A server that is not persistent lets started services die as soon
        # as no program is left running; -p only takes effect on a new one.
        self.shutdown()
        self._quiet([self.wineserver, "-p" if linger is None else "-p%d" % linger])
        self._quiet(self.command("wineboot"), timeout=BOOT_SECONDS)
        self.hold_server()

    def shutdown(self):
        """Ends the server and waits until none of the prefix's processes
        is left: a server still ending would end, or confuse, the next
        one of the same prefix."""
        self.server = None
        self._quiet([self.wineserver, "-k"], check=False)
        self._quiet([self.wineserver, "-w"], check=False)
        # What is left now is this path's all the same (its environment
        # names it), and would not end by itself: a program that was
        # starting as its server ended never notices, and a server that the
        # path no longer reaches (its prefix deleted, or made anew, under
        # it) is not told to end, nor are its programs.
        for pid in self.wine_processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass  # it has ended meanwhile
        deadline = time.monotonic() + GONE_SECONDS
        while self.wine_processes():
            if time.monotonic() > deadline:
                raise WineError("%s: Wine processes %s still running %d s after wineserver -k" % (
                    self.path, self.wine_processes(), GONE_SECONDS))
            time.sleep(0.1)

    # ---- the watcher: the server ends with the run that made it ----
    # Its token, the run it watches (pid and start) and its own pid are in
    # <prefix>.watcher.  While that run goes on, the prefix is its own: a
    # setup or removal on behalf of another run is refused, and touches
    # nothing.  The watcher (stewtools.watcher) ends the server only while
    # that file still holds its token, and whoever sets the prefix up or
    # removes it ends the watcher first, so a watcher left by an earlier
    # run never ends a later run's server.  The watcher's last check and
    # its ending of the server, the ending of the watcher, and the making
    # of a new one with its file, each hold <prefix>.watcher.lock.

    def _watcher_file(self):
        return self.path + ".watcher"

    def _watcher_lock(self):
        """An open file whose exclusive lock the caller then holds."""
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        lock = open(self._watcher_file() + ".lock", "a")
        fcntl.flock(lock, fcntl.LOCK_EX)
        return lock

    def remove_lock(self):
        """Deletes the watcher's lock file, if it is one (an empty file, not
        a symbolic link), once nobody holds it.  Only for a prefix that no
        other run shares: a run that waits for the lock as it goes would
        hold it on a file that the next run no longer finds."""
        path = self._watcher_file() + ".lock"
        try:
            with open(os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)) as lock:
                if os.fstat(lock.fileno()).st_size != 0:
                    return
                fcntl.flock(lock, fcntl.LOCK_EX)
                os.remove(path)
        except OSError:
            pass  # none there, or not a file that can be ours (a folder, say)

    def end_when_gone(self, pid):
        """Leaves a watcher that ends this prefix's wineserver, and with it
        every service, once process pid has ended, however it ends.  The
        check of the watcher left and the new one's file are done under
        the lock at once: two runs that claim the prefix together cannot
        both have it."""
        with self._watcher_lock():
            self._end_watcher(pid)
            token = "stewtools-watcher-%d-%d" % (os.getpid(), time.monotonic_ns())
            watcher_file = self._watcher_file()
            start = started(pid)
            with open(watcher_file, "w") as f:
                f.write("%s\n%d %s\n" % (token, pid, start))
            process = subprocess.Popen([sys.executable, watcher.__file__, str(pid), str(start), self.wineserver,
                                        token, watcher_file], env=self.env, stdin=DEVNULL, stdout=DEVNULL,
                                       stderr=DEVNULL, start_new_session=True)
            with open(watcher_file, "a") as f:
                f.write("%d\n" % process.pid)

    def stop_watcher(self, run=None):
        """Ends this prefix's watcher, if one is left, without touching the
        server.  run, if given: the pid of the run asking; the watcher of
        another run that is still going is then left alone, and WineError
        raised."""
        with self._watcher_lock():
            self._end_watcher(run)

    def _end_watcher(self, run):
        try:
            with open(self._watcher_file()) as f:
                lines = f.read().split()
        except OSError:
            return
        # Its watcher's pid, the last line, may not be written yet (a
        # setup killed as it started the watcher).
        if (run is not None and len(lines) in (3, 4) and lines[1].isdigit() and int(lines[1]) != run
                and started(int(lines[1])) == lines[2]):
            raise WineError("%s is in use by another run (pid %s), still going: nothing was touched" % (
                self.path, lines[1]))
        os.remove(self._watcher_file())
        watcher_pid = lines[-1] if len(lines) in (2, 4) else ""
        if not watcher_pid.isdigit():
            return
        try:
            with open("/proc/%s/cmdline" % watcher_pid, "rb") as f:
                if lines[0].encode() not in f.read().split(b"\0") or not sees_as_we_do(watcher_pid):
                    return  # that pid is some other process by now
            os.kill(int(watcher_pid), signal.SIGTERM)
        except OSError:
            pass

    def remove(self, run=None):
        """Ends the prefix's server and watcher and deletes it; with run,
        only if no other run that is still going uses it (stop_watcher).
        A path that is a symbolic link is refused, and nothing touched:
        neither the link nor what it points to is this prefix's to
        delete."""
        if os.path.islink(self.path):
            raise WineError("%s is a symbolic link (to %s): a prefix is not removed through one; give the path it "
                            "points to, or remove the link" % (self.path, os.readlink(self.path)))
        self.stop_watcher(run)
        self.shutdown()
        shutil.rmtree(self.path, ignore_errors=True)
        if os.path.lexists(self.path):
            raise WineError("%s: could not be removed (%s left in it)" % (self.path, os.listdir(self.path)[:5]))

    # ---- programs ----

    def check_layout(self):
        """FIXED_LAYOUT, checked on the first call (WineError if this
        machine cannot run Wine so)."""
        if self.layout is None:
            self.layout = fixed_layout()
        return self.layout

    def command(self, program, *args):
        """The command line that runs a Windows program in the prefix."""
        return [*self.check_layout(), self.wine, program, *args]

    def run_program(self, program, *args, timeout=COMMAND_SECONDS, cwd=None):
        """Runs a Windows program; returns (status, stdout bytes, stderr bytes)."""
        done = run(self.command(program, *args), timeout, env=self.env, stdin=DEVNULL, capture_output=True,
                   cwd=cwd)
        return done.returncode, done.stdout, done.stderr

    def sc(self, *args):
        """Runs Wine's sc; returns (status, stdout text).  An sc that ended
        during its start-up, or a Wine that could not be run, raises
        WineError: sc never ran."""
        done = run(self.command("sc", *args), COMMAND_SECONDS, env=dict(self.env, WINEDEBUG=SC_DEBUG),
                   stdin=DEVNULL, capture_output=True)
        if done.returncode != 0 and (NOT_STARTED in done.stdout or NOT_MAPPED in done.stderr):
            said = (done.stdout + done.stderr).decode("utf-8", "replace").strip().splitlines()
            raise WineError("sc %s ended during its start-up in %s: %s" % (" ".join(args), self.path, said[-1]))
        if done.returncode in NOT_RUN:
            said = done.stderr.decode("utf-8", "replace").strip().splitlines()
            raise WineError("sc %s exited %d in %s: %s" % (" ".join(args), done.returncode, self.path,
                                                           said[-1] if said else "nothing on stderr"))
        return done.returncode, done.stdout.decode("latin-1")

    # ---- services ----
    # Wine's sc prints nothing on an error: every effect is checked through
    # 'sc query'.

    def state(self, name):
        """'RUNNING', 'STOPPED', 'STOP_PENDING', ... or None when the service
        does not exist."""
        status, out = self.sc("query", name)
        if status != 0:
            # sc says nothing of a service that does not exist; any other
            # failure is no answer.
            said = out.strip().splitlines()
            if said:
                raise WineError("sc query %r exited %d in %s: %s" % (name, status, self.path, said[-1]))
            return None
        found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return found.group(1) if found else None

    def poll_state(self, name, wanted, limit=30.0):
        """Polls until the service is in the wanted state (None: gone) or
        limit seconds have passed; returns the last state seen."""
        deadline = time.monotonic() + limit
        while True:
            current = self.state(name)
            if current == wanted or time.monotonic() > deadline:
                return current
            time.sleep(0.1)

    def wait_state(self, name, wanted, limit=30.0):
        """Like poll_state, but a state not reached in time raises
        WineTimeout at once, or ServerGone when the server held has ended
        (its services with it)."""
        current = self.poll_state(name, wanted, limit)
        if current != wanted:
            self.check_server()
            raise WineTimeout("%r is %s after %g s, not %s" % (name, current or "not installed", limit,
                                                               wanted or "gone"))
        return current

    def create(self, name, command_line, limit=30.0):
        """Registers a service (demand start).  Right after a deletion the
        manager still refuses the name for a moment, so this retries."""
        deadline = time.monotonic() + limit
        while True:
            self.sc("create", name, "binPath=", command_line)
            if self.state(name) is not None:
                return
            if time.monotonic() > deadline:
                raise WineTimeout("could not create service %r in %g s" % (name, limit))
            time.sleep(0.2)

    def start(self, name):
        """Starts a service unless it runs, and waits until it does.  A
        start the manager refuses raises WineError at once, with sc's
        status and, from the starter, the manager's own error."""
        if self.state(name) != "RUNNING":
            status, _ = self.sc("start", name)
            if status != 0:
                self.check_server()
                raise WineError("sc start %r exited %d in %s: %s" % (name, status, self.path, self.start_error(name)))
        self.wait_state(name, "RUNNING")

    def start_error(self, name):
        """What the manager says to a second start of the service, through
        the starter."""
        if not self.starter:
            return "no starter to ask the manager why"
        status, out, err = self.run_program(self.starter, name)
        said = (out + err).decode("utf-8", "replace").strip()
        return said or "the starter exited %d and said nothing" % status

    def stop(self, name):
        """Stops a service if it runs and waits until it has: one stop
        control, never a second (see the demo service's contract)."""
        if self.state(name) in (None, "STOPPED"):
            return
        self.sc("stop", name)
        self.wait_state(name, "STOPPED")

    def delete(self, name):
        """Removes a service, stopping it first, and waits until it is gone."""
        if self.state(name) is None:
            return
        self.stop(name)
        self.sc("delete", name)
        self.wait_state(name, None)
