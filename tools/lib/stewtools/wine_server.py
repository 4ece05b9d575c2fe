"""A Wine prefix's server: booted persistent, held, shut down, and ended
with the run that made it.

boot leaves a persistent wineserver with a single services.exe; hold
takes the running server as the one the prefix's services live in, so
that a check can tell once it has gone; shutdown ends it and waits until
none of the prefix's processes is left.  end_when_gone leaves a watcher
(stewtools.watcher) that ends the server once a given run has gone, and
end_watcher ends that watcher before anybody else takes the prefix.

The functions take a WinePrefix (stewtools.wine) and use its lookups
(servers, wine_processes), its wineserver and its command runner.
"""
import fcntl
import os
import signal
import subprocess
import sys
import time

from stewtools import watcher
from stewtools.watcher import started
from stewtools.wine_procs import sees_as_we_do
from stewtools.wine_run import BOOT_SECONDS, DEVNULL, ServerGone, WineError, quiet

GONE_SECONDS = 60  # a server's processes, once it has been told to end


def hold(prefix):
    """(pid, start) of the prefix's running server, the one its services
    live in (a program run when none is up boots a short-lived one of its
    own, whose services die with that program); ServerGone if there is
    none."""
    for pid in prefix.servers():
        start = started(pid)
        if start is not None:  # else it has ended since it was found
            return pid, start
    raise ServerGone("setup fault: the wineserver of %s has gone (none is running for it)" % prefix.path)


def gone(server):
    """Whether the server held, (pid, start) or None, has ended since."""
    return server is not None and started(server[0]) != server[1]


def boot(prefix, linger=None):
    """Makes the prefix if needed and leaves a persistent server with a
    single services.exe running in it: for good, or for linger seconds
    after the last program (services included) has ended.  Returns the
    server, as hold gives it."""
    os.makedirs(os.path.dirname(prefix.path), exist_ok=True)
    if not prefix.exists():
        quiet(prefix, prefix.command("wineboot", "-i"), timeout=BOOT_SECONDS)
    # A server that is not persistent lets started services die as soon
    # as no program is left running; -p only takes effect on a new one.
    shutdown(prefix)
    quiet(prefix, [prefix.wineserver, "-p" if linger is None else "-p%d" % linger])
    quiet(prefix, prefix.command("wineboot"), timeout=BOOT_SECONDS)
    return hold(prefix)


def shutdown(prefix):
    """Ends the server and waits until none of the prefix's processes is
    left: a server still ending would end, or confuse, the next one of the
    same prefix."""
    quiet(prefix, [prefix.wineserver, "-k"], check=False)
    # -k gives up on a server that has not ended in about 10 s, and
    # SIGKILLs it; -w waits until the server that Wine finds for the
    # prefix (by its lock, under the prefix's device and inode) has gone,
    # also one that the lookup by path does not find (started under
    # another spelling of the path).
    quiet(prefix, [prefix.wineserver, "-w"], check=False)
    # What is left now is this path's all the same (its environment
    # names it), and would not end by itself: a program that was
    # starting as its server ended never notices, and a server that the
    # path no longer reaches (its prefix deleted, or made anew, under
    # it) is not told to end, nor are its programs.
    for pid in prefix.wine_processes():
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass  # it has ended meanwhile
    deadline = time.monotonic() + GONE_SECONDS
    while prefix.wine_processes():
        if time.monotonic() > deadline:
            raise WineError(
                "%s: Wine processes %s still running %d s after wineserver -k"
                % (prefix.path, prefix.wine_processes(), GONE_SECONDS)
            )
        time.sleep(0.1)


# ---- the watcher: the server ends with the run that made it ----
# Its token, the run it watches (pid and start) and its own pid are in
# <prefix>.watcher.  While that run goes on, the prefix is its own: a
# setup or removal on behalf of another run is refused, and touches
# nothing.  The watcher (stewtools.watcher) ends the server only while
# that file still holds its token, and whoever sets the prefix up or
# removes it ends the watcher first, so a watcher left by an earlier run
# never ends a later run's server.  The watcher's last check and its
# ending of the server, the ending of the watcher, and the making of a
# new one with its file, each hold <prefix>.watcher.lock.


def watcher_lock(watcher_file):
    """An open file whose exclusive lock the caller then holds."""
    os.makedirs(os.path.dirname(watcher_file), exist_ok=True)
    lock = open(watcher_file + ".lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def remove_lock(watcher_file):
    """Deletes the watcher's lock file, if it is one (an empty file, not a
    symbolic link), once nobody holds it.  Only for a prefix that no other
    run shares: a run that waits for the lock as it goes would hold it on a
    file that the next run no longer finds."""
    path = watcher_file + ".lock"
    try:
        with open(os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)) as lock:
            if os.fstat(lock.fileno()).st_size != 0:
                return
            fcntl.flock(lock, fcntl.LOCK_EX)
            os.remove(path)
    except OSError:
        pass  # none there, or not a file that can be ours (a folder, say)


def start_watcher(prefix, watcher_file, pid):
    """Writes the watcher file and starts the watcher of run pid (the
    caller holds the lock).  The watcher runs in a session of its own: a
    terminal's Ctrl-C (or a hangup) reaches the run's whole process
    group, and a watcher in it would end with the run, before the
    server."""
    token = "stewtools-watcher-%d-%d" % (os.getpid(), time.monotonic_ns())
    start = started(pid)
    with open(watcher_file, "w") as f:
        f.write("%s\n%d %s\n" % (token, pid, start))
    process = subprocess.Popen(
        [sys.executable, watcher.__file__, str(pid), str(start), prefix.wineserver, token, watcher_file],
        env=prefix.env,
        stdin=DEVNULL,
        stdout=DEVNULL,
        stderr=DEVNULL,
        start_new_session=True,
    )
    with open(watcher_file, "a") as f:
        f.write("%d\n" % process.pid)


def end_watcher(prefix, watcher_file, run):
    """Ends the watcher that watcher_file names, if one is left (the caller
    holds the lock).  run, if given: the pid of the run asking; the
    watcher of another run that is still going is then left alone, and
    WineError raised."""
    try:
        with open(watcher_file) as f:
            lines = f.read().split()
    except OSError:
        return
    # Its watcher's pid, the last line, may not be written yet (a setup
    # killed as it started the watcher).
    if (
        run is not None
        and len(lines) in (3, 4)
        and lines[1].isdigit()
        and int(lines[1]) != run
        and started(int(lines[1])) == lines[2]
    ):
        raise WineError(
            "%s is in use by another run (pid %s), still going: nothing was touched" % (prefix.path, lines[1])
        )
    os.remove(watcher_file)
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
