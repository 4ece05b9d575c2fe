"""The watcher of a Wine prefix: ends the prefix's wineserver, and with it
every service, once the run it watches has gone, however that run ended.

  watcher.py PID START WINESERVER TOKEN WATCHER_FILE

PID and START name the run (START as started() gives it, so that a later
process with the same pid is not taken for it).  The watcher gives up as
soon as WATCHER_FILE no longer holds the line TOKEN: whoever sets the
prefix up or removes it has taken it over.  Its last look at the file and
its 'wineserver -k' hold the lock WATCHER_FILE.lock, which ending a
watcher takes too: once a watcher has seen its token, it has ended the
server before anybody can set up a new one.

It runs as a script of its own (by path, with nothing else to import), in
the prefix's environment.
"""
import fcntl
import subprocess
import sys
import time

POLL_SECONDS = 1


def started(pid):
    """When process pid started (clock ticks after boot, as /proc says), or
    None once it has gone: a pid with the same start is the same process."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def holds(path, token):
    """Whether the file at path holds the line token."""
    try:
        with open(path) as f:
            return token in f.read().splitlines()
    except OSError:
        return False


def watch(pid, start, wineserver, token, path):
    while started(pid) == start and holds(path, token):
        time.sleep(POLL_SECONDS)
    with open(path + ".lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if holds(path, token):
            subprocess.run(
                [wineserver, "-k"],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
                check=False,
            )


def main(argv):
    if len(argv) != 5 or not argv[0].isdigit():
        sys.exit("usage: watcher.py PID START WINESERVER TOKEN WATCHER_FILE")
    watch(int(argv[0]), *argv[1:])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
