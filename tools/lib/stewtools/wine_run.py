"""Running Wine's commands for a private prefix.

Every Wine command runs with the prefix's own environment (prefix_env),
under a UTF-8 locale (under C or an ungenerated locale Wine clears the high
bit of every argument byte, so bytes nobody typed as a word could reach the
program as one), with address randomization off (fixed_layout), and with a
time limit: a command that runs past it is ended and WineTimeout raised.
A setup step (quiet) gets /dev/null for stdin and files for its output, so
that no captured pipe is held open by what it leaves running, and raises
WineError with what Wine said when it fails.  Wine's sc (sc) tells a
failure of sc itself from an answer of the manager.
"""
import os
import re
import shutil
import subprocess
import tempfile

DEVNULL = subprocess.DEVNULL
COMMAND_SECONDS = 120  # one Wine command; a prefix's first boot takes longer
BOOT_SECONDS = 300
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


def prefix_env(path):
    """The environment of every Wine command of the prefix at path: this
    process's, without a display or a locale of its own."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LANG", "LANGUAGE") and not k.startswith("LC_")}
    env.update(
        {
            "WINEPREFIX": path,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            "LC_ALL": "C.UTF-8",
        }
    )
    return env


def fixed_layout():
    """FIXED_LAYOUT, once a program it runs is seen with the flag;
    WineError if this machine refuses it (a container's default seccomp
    profile does) or the setarch found does not give it."""
    try:
        done = run(FIXED_LAYOUT + ["cat", "/proc/self/personality"], 30, stdin=DEVNULL, capture_output=True)
    except OSError as error:
        raise WineError("%s: %s (util-linux)" % (" ".join(FIXED_LAYOUT), error)) from error
    if done.returncode != 0:
        raise WineError(
            "Wine runs here with address randomization off (%s), which this machine refuses: %s; "
            "in a container, run it with --security-opt seccomp=unconfined"
            % (" ".join(FIXED_LAYOUT), done.stderr.decode("utf-8", "replace").strip() or "status %d" % done.returncode)
        )
    shown = done.stdout.decode("utf-8", "replace").strip()
    if not re.fullmatch(r"[0-9a-fA-F]+", shown) or not int(shown, 16) & ADDR_NO_RANDOMIZE:
        raise WineError(
            "Wine runs here with address randomization off (%s), which %s did not turn off (a program it "
            "ran has personality %s): util-linux's setarch does"
            % (" ".join(FIXED_LAYOUT), shutil.which(FIXED_LAYOUT[0]), shown or "unknown")
        )
    return list(FIXED_LAYOUT)


def windows_path(path):
    """The path as Wine's programs see it (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def quiet(prefix, args, check=True, timeout=COMMAND_SECONDS):
    """Runs a command of the prefix's setup.  With check, a failure
    raises WineError with the status and Wine's last line on stderr, or
    else on stdout (where start.exe says that a program ended during its
    start-up)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        done = run(args, timeout, env=prefix.env, stdin=DEVNULL, stdout=out, stderr=err)
        if check and done.returncode != 0:
            said = []
            for stream in (out, err):
                stream.seek(0)
                said += [line.strip() for line in stream.read().decode("utf-8", "replace").splitlines() if line.strip()]
            shown = args[len(FIXED_LAYOUT) :] if args[: len(FIXED_LAYOUT)] == FIXED_LAYOUT else args
            raise WineError(
                "%s exited %d in %s: %s"
                % (
                    " ".join(map(os.path.basename, shown[:2])),
                    done.returncode,
                    prefix.path,
                    said[-1] if said else "nothing on stdout or stderr",
                )
            )
    return done


def run_program(prefix, program, *args, timeout=COMMAND_SECONDS, cwd=None):
    """Runs a Windows program in the prefix; returns (status, stdout bytes,
    stderr bytes)."""
    done = run(prefix.command(program, *args), timeout, env=prefix.env, stdin=DEVNULL, capture_output=True, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def sc(prefix, *args):
    """Runs Wine's sc in the prefix; returns (status, stdout text).  An sc
    that ended during its start-up, or a Wine that could not be run,
    raises WineError: sc never ran."""
    done = run(
        prefix.command("sc", *args),
        COMMAND_SECONDS,
        env=dict(prefix.env, WINEDEBUG=SC_DEBUG),
        stdin=DEVNULL,
        capture_output=True,
    )
    if done.returncode != 0 and (NOT_STARTED in done.stdout or NOT_MAPPED in done.stderr):
        said = (done.stdout + done.stderr).decode("utf-8", "replace").strip().splitlines()
        raise WineError("sc %s ended during its start-up in %s: %s" % (" ".join(args), prefix.path, said[-1]))
    if done.returncode in NOT_RUN:
        said = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise WineError(
            "sc %s exited %d in %s: %s"
            % (" ".join(args), done.returncode, prefix.path, said[-1] if said else "nothing on stderr")
        )
    return done.returncode, done.stdout.decode("latin-1")
