"""The programs a release starts end with it.  SIGTERM, SIGHUP and SIGINT
raise Ended in the release; one that arrives while a program is being
started waits until that program is on record, so that the run it ends
also ends the program (a signal between the fork and the record would
leave it running on its own)."""
import contextlib
import signal
import subprocess

ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


class Ended(Exception):
    """A signal ended the release."""


_held = None  # the signals that came while a program was being started


def ended(number, _frame):
    if _held is not None:
        _held.append(number)
        return
    raise Ended(signal.Signals(number).name)


def end_on_signals():
    for number in ENDING:
        signal.signal(number, ended)


@contextlib.contextmanager
def starting():
    """Holds the ending signals for the length of the block: start a
    program and record it there."""
    global _held
    _held = []
    try:
        yield
    finally:
        held, _held = _held, None
        if held:
            raise Ended(signal.Signals(held[0]).name)


def run(args, stdin=None, timeout=None, **options):
    """subprocess.run(args, input=stdin, capture_output=True, timeout=...,
    check=False), but the program is ended with the release, whatever
    ends it."""
    process = None
    try:
        with starting():
            process = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       **options)
        out, err = process.communicate(stdin, timeout=timeout)
    except BaseException:
        if process is not None:
            process.kill()
            process.communicate()
        raise
    return subprocess.CompletedProcess(args, process.returncode, out, err)
