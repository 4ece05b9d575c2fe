"""The Wine side's cleanup, on a prefix of its own (e2e.py orphan).

A prefix removed by hand under its running server (a run killed, then its
build folder deleted): removing the prefix again still ends every Wine
process of its path, and none under another root, in another mount
namespace, of another user or of a prefix whose path begins with its path.
A prefix path that is a symbolic link is not removed through it.  A check
that finds the server gone (or only a program of the prefix) fails as a
setup fault naming the prefix.  A boot waits until a server still ending
has gone.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from stewtest.e2e_checks import (
    SERVER_LINGER_SECONDS,
    START_SECONDS,
    PrefixCase,
    driver,
    no_unshare,
    read_or_none,
    script,
)
from stewtest.e2e_prefix import SetupError
from stewtest.expected import TAVREL
from stewtools.wine import ServerGone, WineError, WinePrefix, run


def delete_prefix(prefix):
    shutil.rmtree(prefix.path)  # as somebody cleaning the build folder would


def stand_in(prefix, name):
    """A copy of sleep under a Wine name beside the prefix: to the prefix,
    a Wine process that does not end."""
    copy = os.path.join(os.path.dirname(prefix.path), name)
    shutil.copy(shutil.which("sleep"), copy)
    return copy


def start_in_prefix_env(prefix, command):
    """Starts command in the prefix's environment and waits until it has
    become the program its last-but-one word names (chroot and unshare
    each exec it), so that a cleanup sees it as that program."""
    process = subprocess.Popen(
        command, env=prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True
    )
    name = os.path.basename(command[-2])
    deadline = time.monotonic() + START_SECONDS
    while True:
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % process.pid)) == name:
                return process
        except OSError:
            pass
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise SetupError("%s did not start (status %s)" % (" ".join(command), process.returncode))
        time.sleep(0.05)


def leave_a_program(prefix):
    # A program caught starting as its server ended (seen: a winedevice.exe
    # left for minutes) is, to the prefix, a Wine process that does not
    # end.
    start_in_prefix_env(prefix, [stand_in(prefix, "wine-caught-starting"), "300"])


def tiny_root(prefix):
    """A root of its own beside the prefix, holding a Wine-named sleep and
    the libraries it loads: /wine-elsewhere there."""
    root = os.path.join(os.path.dirname(prefix.path), "elsewhere-root")
    shutil.rmtree(root, ignore_errors=True)
    sleep = shutil.which("sleep")
    done = run(["ldd", sleep], 60, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        raise SetupError("ldd %s exited %d: no root can be made for it" % (sleep, done.returncode))
    for library in (word for word in done.stdout.decode().split() if word.startswith("/")):
        target = root + library
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy(library, target)
    shutil.copy(sleep, os.path.join(root, "wine-elsewhere"))
    return root


def under_another_root(prefix):
    # Another run of the project at the same path in a chroot or a
    # container: the same WINEPREFIX text, another prefix.
    return start_in_prefix_env(prefix, ["chroot", tiny_root(prefix), "/wine-elsewhere", "300"])


def in_another_mount_namespace(prefix):
    return start_in_prefix_env(prefix, ["unshare", "-m", stand_in(prefix, "wine-elsewhere"), "300"])


def of_a_longer_path(prefix):
    # A prefix beside this one whose path begins with this one's: its
    # WINEPREFIX text holds this path, and is another prefix's.
    beside = WinePrefix(prefix.path + "-beside", prefix.wine)
    return start_in_prefix_env(beside, [stand_in(prefix, "wine-beside"), "300"])


# Someone else on this machine: the processes of another user are never
# this prefix's (Wine gives each user a server of their own).
OTHER_USER = 65534


def as_another_user(prefix):
    # A copy of sleep where that user may run it, gone once it runs.
    folder = tempfile.mkdtemp(prefix="e2e-other-user-")
    try:
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, "wine-of-another-user")
        shutil.copy(shutil.which("sleep"), copy)
        return start_in_prefix_env(
            prefix, ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups", copy, "300"]
        )
    finally:
        shutil.rmtree(folder)


def no_other_user():
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return "running as another user needs root and setpriv(1): not here"
    # Under a root folder that only root may enter (a chroot made in a
    # private folder, say), that user cannot even load the C library.
    done = run(
        ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups", "true"],
        60,
        stdin=subprocess.DEVNULL,
        capture_output=True,
    )
    if done.returncode != 0:
        return "user %d cannot run a program here: %s" % (OTHER_USER, done.stderr.decode("utf-8", "replace").strip())
    # The row reads that user's /proc/PID/exe, which takes CAP_SYS_PTRACE
    # (a container's root may lack it): tried on a process of that user.
    probe = subprocess.Popen(
        ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups", "sleep", "60"],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    try:
        deadline = time.monotonic() + START_SECONDS
        while probe.poll() is None and time.monotonic() < deadline:
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % probe.pid)) == "sleep":
                    return None
            except PermissionError as error:
                if os.stat("/proc/%d" % probe.pid).st_uid == OTHER_USER:
                    return "user %d's /proc/PID/exe cannot be read here (%s): that takes CAP_SYS_PTRACE" % (
                        OTHER_USER,
                        error.strerror,
                    )
            time.sleep(0.05)
    finally:
        probe.kill()
        probe.wait()
    return None  # the row itself says what went wrong


def no_chroot():
    if os.geteuid() != 0 or not shutil.which("chroot"):
        return "chroot needs root and chroot(8): not here"
    return None


# Processes of the prefix's path that 'wineserver -k' does not end are
# still the path's (their environment names it) when they see the file
# system as the cleanup does: the next setup or cleanup ends them rather
# than wait for them forever.  (A server whose prefix was deleted under it
# no longer answers for that path, nor do its programs; a program caught
# starting never sees its server go.)  Those under another root or in
# another mount namespace are another prefix's, and are left running, as
# are those whose WINEPREFIX is a longer path that begins with this one.
# what, what it takes (None, or why it cannot be tried here), act(prefix)
# (a process it leaves, or None), whether the cleanup ends it (1) or
# leaves it running (0).
ORPHANS = [
    ("its prefix deleted under its server", lambda: None, delete_prefix, 1),
    ("a program that never sees its server end", lambda: None, leave_a_program, 1),
    ("a process of its path under another root", no_chroot, under_another_root, 0),
    ("a process of its path in another mount namespace", no_unshare, in_another_mount_namespace, 0),
    ("a process of another prefix whose path begins with its path", lambda: None, of_a_longer_path, 0),
    ("a process of its path of another user", no_other_user, as_another_user, 0),
]


# What a check sees once the prefix's server has gone (its services with
# it): a setup fault naming the prefix, not a service "not installed".
# what, the step, taken on the prefix whose server it held (the first two
# rows on a prefix that holds none yet, the third too).
def begins_as_it_ends(prefix):
    """A check that finds the server's pid, which has ended by the time it
    reads when that process started."""
    late = WinePrefix(prefix.path, prefix.wine)
    gone = subprocess.Popen(["true"], stdin=subprocess.DEVNULL)
    gone.wait()
    late.servers = lambda: [gone.pid]
    late.hold_server()


def begins_beside_a_program(prefix):
    """A check that begins while a Wine program of the prefix outlives its
    server (one caught starting as the server ended): a program is no
    server, and holding it would take the services' server for up."""
    leave_a_program(prefix)
    WinePrefix(prefix.path, prefix.wine).hold_server()


AFTER_THE_SERVER = [
    ("a check that begins", lambda prefix: WinePrefix(prefix.path, prefix.wine).hold_server()),
    ("a check that begins as the server ends", begins_as_it_ends),
    ("a check that begins while a program of the prefix outlives its server", begins_beside_a_program),
    ("a wait for a service's state", lambda prefix: prefix.wait_state(TAVREL, "RUNNING", 1.0)),
    ("a start", lambda prefix: prefix.start(TAVREL)),
]


# A server told to end that is still going when 'wineserver -k' returns
# (-k waits about 10 s, then SIGKILLs the server and returns at once),
# which Wine finds by its lock, and the lookup by the path may not (one
# started under another spelling of the path): a stand-in that holds its
# lock for a while once told (arguments: the lock, the file that tells
# it), and a stand-in wineserver whose -k tells it, whose -w waits for the
# lock, as Wine's do, and whose -p notes whether a server is still up.
ENDING_SERVER = (
    "import fcntl, os, sys, time\n"
    "lock = open(sys.argv[1], 'a')\n"
    "fcntl.flock(lock, fcntl.LOCK_EX)\n"
    "print('up', flush=True)\n"
    "while not os.path.exists(sys.argv[2]):\n"
    "    time.sleep(0.05)\n"
    "time.sleep(2)\n"
)
ENDING_WINESERVER = """#!/bin/sh
case "$1" in
    -k) : >%(told)s ;;
    -w) exec flock %(lock)s true ;;
    -p*) if flock -n %(lock)s true; then echo "no server up"; else echo "a server still up"; fi >>%(noted)s ;;
esac
"""


class Orphan(PrefixCase):
    def test_server_gone(self):
        prefix = self.prefix
        prefix.boot(linger=SERVER_LINGER_SECONDS)
        try:
            for args in (["-k"], ["-w"]):  # as an outside kill would, the server held left as it was
                run([prefix.wineserver, *args], 60, env=prefix.env, stdin=subprocess.DEVNULL)
            for what, step in AFTER_THE_SERVER:
                with self.subTest(what):
                    with self.assertRaises(ServerGone) as raised:
                        step(prefix)
                    self.assertIn("setup fault: the wineserver of %s " % prefix.path, str(raised.exception))
        finally:
            prefix.shutdown()  # the prefix stays, for test_orphan

    def test_orphan(self):
        prefix = self.prefix
        for what, unavailable, act, ended in ORPHANS:
            with self.subTest(what):
                why_not = unavailable()
                if why_not:
                    self.skipTest(why_not)
                prefix.shutdown()  # the prefix itself is made once, not for each row
                if ended:  # the others try the lookup alone, with no server to end
                    prefix.boot(linger=SERVER_LINGER_SECONDS)
                other = act(prefix)
                try:
                    try:
                        prefix.remove()
                    except WineError as error:
                        self.fail(str(error))
                    left = prefix.wine_processes()
                    for pid in left:  # so that one failure stays one
                        os.kill(pid, signal.SIGKILL)
                    self.assertEqual(left, [], "Wine processes of %s are left" % prefix.path)
                    if other is not None:  # another prefix's process
                        self.assertIsNone(other.poll(), "the cleanup of %s ended it" % prefix.path)
                finally:
                    if other is not None:
                        other.kill()
                        other.wait()

    def test_linked_prefix(self):
        # A prefix path that is a symbolic link (to a faster disk, say) is
        # not removed through it, nor is what it points to: a cleanup says
        # so in one line, and fails.
        link = self.prefix.path + "-linked"
        target = link + "-target"
        for what, made in (("a link to nowhere", 0), ("a link to a folder", 1)):
            with self.subTest(what):
                shutil.rmtree(target, ignore_errors=True)
                if made:
                    os.makedirs(target)
                    with open(os.path.join(target, "system.reg"), "w"):
                        pass
                os.symlink(target, link)
                try:
                    done = run(
                        driver(link, self.prefix.wine, "cleanup"), 120, stdin=subprocess.DEVNULL, capture_output=True
                    )
                    said = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
                    self.assertNotEqual(done.returncode, 0, said)
                    self.assertRegex(said, r"\A[^\n]*%s[^\n]* a symbolic link[^\n]*\Z" % re.escape(link))
                    self.assertEqual(
                        os.path.islink(link) and os.path.exists(target),
                        bool(made),
                        "the link or what it points to was removed",
                    )
                finally:
                    os.remove(link)
                    shutil.rmtree(target, ignore_errors=True)

    def test_boot_after_a_server_still_ending(self):
        # A boot starts no server beside one that is still ending (whose
        # services.exe would answer for the new one): it waits until that
        # one has gone.
        prefix = WinePrefix(self.prefix.path + "-ending")
        folder = os.path.dirname(prefix.path)
        lock, told, noted = (os.path.join(folder, "ending-server." + end) for end in ("lock", "told", "noted"))
        for path in (told, noted):
            if os.path.exists(path):
                os.remove(path)
        os.makedirs(prefix.path, exist_ok=True)
        with open(os.path.join(prefix.path, "system.reg"), "w"):
            pass  # made: no first boot
        prefix.wine = script(os.path.join(folder, "ending-wine"), "#!/bin/sh\n")
        prefix.wineserver = script(
            os.path.join(folder, "ending-wineserver"),
            ENDING_WINESERVER % {"lock": shlex.quote(lock), "told": shlex.quote(told), "noted": shlex.quote(noted)},
        )
        server = subprocess.Popen(
            [sys.executable, "-c", ENDING_SERVER, lock, told], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE
        )
        try:
            with server.stdout:
                self.assertEqual(server.stdout.readline(), b"up\n", "the stand-in server did not come up")
            with self.assertRaises(ServerGone):  # the stand-in's -p starts none
                prefix.boot()
            self.assertEqual(read_or_none(noted), "no server up\n", "the boot of %s did not wait" % prefix.path)
        finally:
            server.kill()
            server.wait()
            shutil.rmtree(prefix.path)
