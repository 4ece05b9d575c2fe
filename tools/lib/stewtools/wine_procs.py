"""Which Unix processes are a Wine prefix's.

A process is the prefix's when its environment names the prefix's path,
it is this user's, and it sees the file system as this process does (the
same root directory and mount namespace).  The path alone is not enough:
processes in another chroot, container or mount namespace can carry the
same WINEPREFIX text for a prefix of their own, and another user's
processes, which only root could signal, are never this prefix's (Wine
gives each user a server of their own).  Every lookup of a prefix's
processes is prefix_pids; what each is (server or program) comes from
the program it runs (/proc/PID/exe), never from its name or command line.
"""
import os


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


def prefix_pids(path, runs):
    """The pids of the prefix at path's processes (above) for which
    runs(pid) is true; runs may raise OSError, which leaves that process
    out."""
    wanted = b"WINEPREFIX=" + os.fsencode(path)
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


def runs_program(prefix):
    """For prefix_pids: whether a process runs a program whose file name
    begins with prefix."""
    return lambda pid: os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith(prefix)


# A prefix's server runs wineserver (or wineserver64); its Windows
# programs run Wine's loader (wine, wine64, wine64-preloader), which names
# them all.
is_server = runs_program("wineserver")
is_wine = runs_program("wine")
