"""The programs a release starts end with it.

Each program starts in a process group of its own (its pid), so that what
it starts in turn (make, the compilers) can be ended with it, and the
release is the subreaper of what it starts, so that the orphans of a
group become its children and it can wait until none of them is left:
once the release has exited, no program of it holds the release's lock,
and the next run can start at once.  None of the programs it starts
(cmake, make, the compilers, git, openssl, osslsigncode, Python) leaves
its group, and each runs for a bounded time.  A terminal's ^C reaches the
release alone; the release ends the rest.

SIGTERM, SIGHUP, SIGINT and SIGQUIT raise Ended in the release (which
tools/release starts with them blocked, so that one sent while Python
starts waits for the handlers, and is unblocked here); one that arrives
inside holding() (while a program is being started, or the package put
in place) waits until the block is done, so that the run it ends knows
what happened (a signal between the fork and the record would leave the
program running on its own).

A SIGKILL of the release itself cannot be caught: openssl and
osslsigncode, started with a death signal (dying_with_release), end with
it; the builds run to their own end (at most their limit), holding the lock, so
the next run is refused until they have ended; the package is the old
one or the whole new one, and the next run clears the rest."""
import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import time

ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)
PR_SET_CHILD_SUBREAPER = 36
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
# The programs the release runs by name, each looked up once in PATH (the
# one the children get) and run by that path from then on: one found
# later in another folder of PATH, or put there during the run, is never
# run.  make is the one CMake's Makefiles run (gmake first, as CMake
# looks for it), given to CMake by its path.
HELPERS = {
    "git": ("git",),
    "openssl": ("openssl",),
    "osslsigncode": ("osslsigncode",),
    "cmake": ("cmake",),
    "make": ("gmake", "make"),
}
_found = {}


class Ended(Exception):
    """A signal ended the release."""


_held = None  # the signals that came inside holding()


def ended(number, _frame):
    if _held is not None:
        _held.append(number)
        return
    raise Ended(signal.Signals(number).name)


def end_on_signals():
    """Ending signals raise Ended from now on, one that came while they
    were blocked at once; orphans of the programs started become this
    process's children.  A signal that the release was started ignoring
    (SIGHUP under nohup) stays ignored: blocking it does not change that."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for number in ENDING:
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, ended)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDING)


def ignore_signals():
    """The ending signals do nothing from now on."""
    for number in ENDING:
        signal.signal(number, signal.SIG_IGN)


@contextlib.contextmanager
def holding():
    """Holds the ending signals for the length of the block: start a
    program and record it there, or make a step that must be done whole."""
    global _held
    if _held is not None:  # inside another: that one raises
        yield
        return
    _held = []
    try:
        yield
    finally:
        held, _held = _held, None
        if held:
            raise Ended(signal.Signals(held[0]).name)


starting = holding


def dying_with_release(then=None):
    """A preexec_fn that has the child get SIGKILL when the release's
    thread that started it ends, even by a SIGKILL, which the release
    cannot catch to end it (the release runs in one thread), and at once
    if that came first; then runs then()."""
    release = os.getpid()

    def preexec():
        _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if os.getppid() != release:
            os._exit(1)
        if then is not None:
            then()

    return preexec


def memory_file(name, data):
    """A descriptor of a file holding data in memory alone (memfd), never
    on a disk, for a child given it with pass_fds to open as /dev/fd/N;
    gone with its last descriptor, however the release ends."""
    fd = os.memfd_create(name, os.MFD_CLOEXEC)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view) :]
    return fd


def program(name):
    """The absolute path of the helper program name as PATH gives it the
    first time it is asked for; name itself where PATH has none (starting
    it then fails with FileNotFoundError)."""
    if name not in _found:
        path = os.fsdecode(os.environb.get(b"PATH", b""))
        where = next(filter(None, (shutil.which(each, path=path) for each in HELPERS.get(name, (name,)))), None)
        _found[name] = os.path.abspath(where) if where else name
    return _found[name]


def helpers():
    """{name: absolute path} of the helpers that PATH has."""
    return {name: program(name) for name in HELPERS if os.path.isabs(program(name))}


def start(args, **options):
    """subprocess.Popen(args, **options), in a process group of its own,
    a helper run by the path program() gives; call it inside holding()
    and end it with end()."""
    if args[0] in HELPERS:
        args = [program(args[0]), *args[1:]]
    return subprocess.Popen(args, process_group=0, **options)


def end(process):
    """Ends process and all of its group that is left, and waits until
    none of them is left."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass  # the group is gone already
    if process.stdout or process.stderr:
        process.communicate()
    else:
        process.wait()
    while True:
        try:
            os.waitpid(-process.pid, 0)
        except ChildProcessError:
            return


def wait_exited(process, timeout):
    """Waits until process has exited, without reaping it, so that its
    pid, which names its group, stays its own until end(); raises
    subprocess.TimeoutExpired after timeout seconds."""
    deadline, delay = time.monotonic() + timeout, 0.0005
    while os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
        left = deadline - time.monotonic()
        if left <= 0:
            raise subprocess.TimeoutExpired(process.args, timeout)
        delay = min(delay * 2, left, 0.05)
        time.sleep(delay)


def run(args, stdin=None, timeout=None, **options):
    """subprocess.run(args, input=stdin, capture_output=True, timeout=...,
    check=False), but the program is ended with the release, whatever
    ends it."""
    process = None
    try:
        with holding():
            process = start(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options)
        out, err = process.communicate(stdin, timeout=timeout)
    except BaseException:
        if process is not None:
            with holding():
                end(process)
        raise
    return subprocess.CompletedProcess(args, process.returncode, out, err)
