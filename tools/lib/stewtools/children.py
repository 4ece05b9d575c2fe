"""The programs a release starts end with it.

Each program starts in a process group of its own (its pid), so that what
it starts in turn (make, the compilers) can be ended with it, and the
release adopts every orphan of that group (it is their subreaper), so
that it can wait until none is left: once the release has exited, no
program of it holds the release's lock, and the next run can start at
once.  A terminal's ^C reaches the release alone; the release ends the
rest.

SIGTERM, SIGHUP, SIGINT and SIGQUIT raise Ended in the release (which
tools/release starts with them blocked, so that one sent while Python
starts waits for the handlers, and is unblocked here); one that arrives
inside holding() (while a program is being started, or the package put
in place) waits until the block is done, so that the run it ends knows
what happened (a signal between the fork and the record would leave the
program running on its own).

A SIGKILL of the release itself cannot be caught: its programs then run
to their own end (the builds at most their limit), holding the lock, so
the next run is refused until they have ended; the package is the old
one or the whole new one, and the next run clears the rest."""
import contextlib
import ctypes
import os
import signal
import subprocess

ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT)
PR_SET_CHILD_SUBREAPER = 36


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
    process's children."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    for number in ENDING:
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


def start(args, **options):
    """subprocess.Popen(args, **options), in a process group of its own;
    call it inside holding() and end it with end()."""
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


def adopted():
    """This process's children now: those it started, and the orphans of
    their groups that it adopted as their subreaper."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                found += [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return found


def end_adopted():
    """Ends every child left, with its group where it leads one of its
    own, and what each leaves in turn, until none is left: a program that
    left its group (setsid) becomes this process's child once the one that
    started it has ended, and would otherwise outlive the release holding
    the lock."""
    while True:
        left = adopted()
        if not left:
            return
        for pid in left:
            try:
                if os.getpgid(pid) == pid and pid != os.getpgrp():
                    os.killpg(pid, signal.SIGKILL)
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass  # reaped meanwhile
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass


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
                end_adopted()
        raise
    return subprocess.CompletedProcess(args, process.returncode, out, err)
