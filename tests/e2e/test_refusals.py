"""The guards of stewmgr_e2e.exe and of the Wine side, on the run's shared
prefix (e2e.py refusals --suite EXE).

stewmgr_e2e.exe refuses to run, with a message and a failing status, when
an exe is missing or a service of either name is not its demo service; it
fails when it cannot remove one.  The Wine side's own guards: a start the
manager refuses fails at once, a state read through an sc that never ran
is no answer, a failed boot names its step and what Wine said, and every
Wine program runs with address randomization off (or the machine that
refuses it is said to).
"""
import errno
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from stewtest.e2e_checks import START_SECONDS, PrefixCase, driver, read_or_none, script
from stewtest.expected import GUIDE, TAVREL
from stewtools import demo as demo_service
from stewtools import demo_contract
from stewtools.wine import WineError, WinePrefix, WineTimeout, windows_path

FOREIGN_EXE = "C:\\windows\\system32\\notepad.exe"


def running(exe_name):
    """For WinePrefix.pids: whether a process's command line names exe_name."""

    def runs(pid):
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return exe_name.encode() in f.read().lower()

    return runs


def suite_files(suite):
    """The demo service and the log that the suite under test uses."""
    here = os.path.dirname(os.path.abspath(suite))
    return os.path.join(here, "demo_service.exe"), os.path.join(here, "stewmgr_e2e.work", "services.log")


def missing_exe(prefix, suite):
    status, out, err = prefix.run_program(suite, "--stewmgr=Z:\\nonexistent\\stewmgr.exe")
    if status == 0 or b"nonexistent" not in err:
        return ["a missing stewmgr.exe: status %d, stdout %r, stderr %r" % (status, out[-600:], err)]
    return []


def not_a_service(prefix, suite):
    """A demo service that is no service (here the code page probe, which
    ends at once): the first case that needs it running fails, saying
    which service could not be started and why, and no other case runs."""
    probe = os.path.join(os.path.dirname(os.path.abspath(suite)), "code_page_probe.exe")
    status, out, _ = prefix.run_program(suite, "--demo=" + probe, "--gtest_filter=Stop/*")
    said = "StartServiceW of '%s' failed with error 1053" % GUIDE
    if status != 1 or said.encode() not in out or out.count(b"[  FAILED  ] Stop/") != 2:
        return [
            "a demo that is no service: status %d, expected one failure saying %r, stdout %r"
            % (status, said, out[-600:])
        ]
    return []


def foreign_services(suite):
    """The services of either name that are not this folder's demo service:
    (name, command line) each."""
    demo, log = suite_files(suite)
    return [
        (TAVREL, FOREIGN_EXE),
        (GUIDE, FOREIGN_EXE),
        (TAVREL, demo_service.command_line("/elsewhere/demo_service.exe", log)),
        (GUIDE, demo_service.command_line(demo, "/elsewhere/services.log")),
    ]


def foreign_service(name, command_line):
    """A service of either name that is not this folder's demo service stops
    the suite before it touches anything."""

    def row(prefix, suite):
        prefix.create(name, command_line)
        failures = []
        status, out, err = prefix.run_program(suite)
        if status == 0 or name.encode() not in err or b"RUN" in out:
            failures.append("status %d, stdout %r, stderr %r" % (status, out[:200], err))
        state = prefix.state(name)
        if state != "STOPPED":
            failures.append("it was touched: %s" % state)
        return failures

    return row


def logged_running(log, name):
    """The demo service's log holds its start in the contract's words."""
    line = demo_contract.log_line(name, demo_contract.EVENT_RUNNING)
    with open(log, encoding="utf-8") as f:
        if line in f.read().splitlines():
            return []
    return ["%s lacks the line %r once %r runs" % (log, line, name)]


def frozen_service(prefix, suite):
    """Ours, running, refusing the stop control, and its process frozen: the
    suite ends such a service through its quit file, which a frozen process
    never sees, so it cannot remove it, and says so.  (Refusing the control,
    it is sent none: a control that times out on a frozen process leaves
    Wine's manager slow to forget the service.)"""
    demo, log = suite_files(suite)
    quit_file = demo_contract.quit_file(log, TAVREL)
    prefix.create(TAVREL, demo_service.command_line(demo, log, demo_contract.NO_STOP))
    prefix.start(TAVREL)
    failures = logged_running(log, TAVREL)
    frozen = prefix.pids(running("demo_service.exe"))
    try:
        for pid in frozen:
            os.kill(pid, signal.SIGSTOP)
        status, _, err = prefix.run_program(suite, "--gtest_filter=-*", "--service-wait=5")
        if not frozen or status != 1 or b"could not be removed" not in err or TAVREL.encode() not in err:
            failures.append("a service left behind (%d frozen): status %d, stderr %r" % (len(frozen), status, err))
        return failures
    finally:
        # Its quit file ends it once it runs again: never a second control.
        os.makedirs(os.path.dirname(quit_file), exist_ok=True)
        with open(quit_file, "w"):
            pass
        for pid in frozen:
            os.kill(pid, signal.SIGCONT)
        prefix.wait_state(TAVREL, "STOPPED")
        os.remove(quit_file)
        prefix.delete(TAVREL)


def refusal_rows(suite):
    """The suite's guards, (what, row) each; row(prefix, suite) gives its
    failures.  A missing exe and a foreign service each stop
    stewmgr_e2e.exe before it touches anything, with a message naming what
    is wrong and a status that is not 0; a service of ours that cannot be
    removed at the end fails the run."""
    return [
        ("a missing stewmgr.exe", missing_exe),
        ("a demo service that is no service", not_a_service),
        *[
            ("%r as %s" % (name, command_line), foreign_service(name, command_line))
            for name, command_line in foreign_services(suite)
        ],
        ("a frozen service of ours that cannot be removed", frozen_service),
    ]


def leave_no_service(prefix):
    """What a row left goes: neither name stays registered."""
    for name in (GUIDE, TAVREL):
        prefix.delete(name)


def leave_nothing_behind(prefix, suite):
    """What an interrupted run left goes: the suite removes its own
    services itself (it ends each mode its own way), and a foreign one goes
    by hand."""
    prefix.run_program(suite, "--gtest_filter=-*")
    leave_no_service(prefix)


# What start.exe, which Wine runs sc through, prints when sc ended during
# its start-up (ERROR_INTERNAL_ERROR, 1359), before it exits 1.
NOT_STARTED_TEXT = (
    "Application could not be started, or no application associated with the specified file.\n"
    "ShellExecuteEx failed: Internal error.\r\n\n"
)


# ... and what Wine says on stderr when start.exe itself ends so, with
# nothing on stdout.
NOT_MAPPED_TEXT = "err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018\n"

# ... and what start.exe prints when it finds no such program.
NOT_FOUND_TEXT = NOT_STARTED_TEXT.replace("Internal error.", "File not found.")


def unstarted_wine(prefix, stdout, stderr):
    """A stand-in wine beside the prefix whose first run of sc ends as an
    sc that ended during its start-up does (saying stdout and stderr); it
    runs the prefix's wine for everything else, a later sc included (so
    that an sc run once more would read the state)."""
    path = os.path.join(os.path.dirname(prefix.path), "unstarted-wine")
    ended = path + ".ended"  # made by the first sc, at once
    shutil.rmtree(ended, ignore_errors=True)
    return script(
        path,
        "#!/bin/sh\n"
        'if [ "$1" = sc ] && mkdir %s 2>/dev/null; then\n'
        "    printf '%%s' %s\n"
        "    printf '%%s' %s >&2\n"
        "    exit 1\n"
        "fi\n"
        'exec %s "$@"\n'
        % (
            shlex.quote(ended),
            shlex.quote(stdout),
            shlex.quote(stderr),
            shlex.quote(shutil.which(prefix.wine) or prefix.wine),
        ),
    )


# A service's state read through sc: what, the service (TAVREL is
# registered, GUIDE not), what the first run of sc says when it fails
# (stdout, stderr; None: sc runs; a text: the wine it runs, beside the
# prefix, is not there), the state read or the error raised.  An sc that
# never ran is no "does not exist", and is not run again: a second run
# would read the state.  Nor is a failure that says why.
STATE_READS = [
    ("a service that does not exist", GUIDE, None, None),
    ("a service that exists", TAVREL, None, "STOPPED"),
    (
        "a query that ends during its start-up",
        TAVREL,
        (NOT_STARTED_TEXT, ""),
        "sc query {name} ended during its start-up in {prefix}: ShellExecuteEx failed: Internal error.",
    ),
    (
        "a query whose start.exe ends during its start-up",
        TAVREL,
        ("", NOT_MAPPED_TEXT),
        "sc query {name} ended during its start-up in {prefix}: " + NOT_MAPPED_TEXT.strip(),
    ),
    (
        "a query through a wine that is not there",
        TAVREL,
        "no-wine",
        "sc query {name} exited 127 in {prefix}: setarch: failed to execute {folder}/no-wine: No such file or "
        "directory",
    ),
    (
        "a query whose sc start.exe cannot find",
        TAVREL,
        (NOT_FOUND_TEXT, ""),
        "sc query {name!r} exited 1 in {prefix}: ShellExecuteEx failed: File not found.",
    ),
]


# A prefix's first boot through a wine that fails it: what, what it says
# (stdout, stderr), the line that the error names.  The error names the
# step (not setarch, which runs it) and Wine's last line, on stderr or
# else on stdout.
FAILED_BOOTS = [
    ("Wine's error on stderr", "", "wine: could not load kernel32.dll\n", "wine: could not load kernel32.dll"),
    ("start.exe's on stdout", NOT_STARTED_TEXT, "", "ShellExecuteEx failed: Internal error."),
]


def failing_wine(prefix, stdout, stderr):
    """A stand-in wine beside the prefix that says stdout and stderr and
    exits 1, whatever it is asked to run."""
    return script(
        os.path.join(os.path.dirname(prefix.path), "failing-wine"),
        "#!/bin/sh\nprintf '%%s' %s\nprintf '%%s' %s >&2\nexit 1\n" % (shlex.quote(stdout), shlex.quote(stderr)),
    )


# Linux's personality flag that turns address randomization off.
ADDR_NO_RANDOMIZE = 0x0040000


def read_proc(pid, what):
    with open("/proc/%d/%s" % (pid, what), "rb") as f:
        return f.read()


def wine_programs(prefix, read=read_proc):
    """(pid, program, personality) of each Wine program of the prefix, its
    server aside, as read(pid, file of /proc/PID) gives them; one that
    ends as it is read is left out.  One that cannot be read fails, naming
    it: another process's personality needs CAP_SYS_PTRACE where Yama's
    ptrace_scope is 1 (the prefix's programs are not this one's
    descendants), and a program dropped would go unchecked."""
    found = []
    for pid in prefix.wine_processes():
        try:
            if os.path.basename(os.readlink("/proc/%d/exe" % pid)).startswith("wineserver"):
                continue
            program = read(pid, "cmdline").split(b"\0")[0]
            flags = int(read(pid, "personality"), 16)
        except (FileNotFoundError, ProcessLookupError):
            continue
        except OSError as error:
            raise WineError(
                "cannot read %s, of %s (a Wine program of %s): %s%s"
                % (
                    error.filename or "/proc/%d" % pid,
                    (read_or_none("/proc/%d/cmdline" % pid) or "?").split("\0")[0],
                    prefix.path,
                    error.strerror or error,
                    " (under Yama's ptrace_scope 1 that takes CAP_SYS_PTRACE)"
                    if isinstance(error, PermissionError)
                    else "",
                )
            )
        found.append((pid, program, flags))
    return found


# The harness's ways of running a program in the prefix, each given a
# cmd that waits on its stdin, so that the cmd.exe it runs can be found
# among the prefix's programs (Wine 10 runs no Unix program as one, and a
# Windows program reading Z:\proc\self reads the server's): what, its
# command line.
HARNESS_RUNS = [
    ("WinePrefix.command", lambda prefix: prefix.command("cmd")),
    ("e2e.py wine, as the suite runs", lambda prefix: driver(prefix.path, prefix.wine, "wine", "cmd")),
]


def waiting_program(prefix, command, ending):
    """Runs command, a Wine program that ends at the end of its stdin, and
    returns the Popen and the first of the prefix's programs (pid, program,
    personality) whose command line's first word ends with ending, or None
    if none has come up in START_SECONDS."""
    process = subprocess.Popen(
        command, env=prefix.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    deadline = time.monotonic() + START_SECONDS
    while True:
        found = [program for program in wine_programs(prefix) if program[1].lower().endswith(ending)]
        if found or time.monotonic() > deadline or process.poll() is not None:
            return process, found[0] if found else None
        time.sleep(0.1)


def end_waiting(process):
    process.stdin.close()  # cmd ends at the end of its input
    try:
        process.wait(START_SECONDS)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


# A setarch on PATH that cannot turn address randomization off: what, the
# stand-in (None: no setarch at all), what the harness says ({setarch}:
# the stand-in's path).
FIXED_LAYOUT_REFUSALS = [
    (
        "a machine that refuses the flag",
        "#!/bin/sh\necho 'setarch: failed to set personality to x86_64: Operation not permitted' >&2\nexit 1\n",
        "Wine runs here with address randomization off (setarch -R), which this machine refuses: setarch: failed to "
        "set personality to x86_64: Operation not permitted; in a container, run it with --security-opt "
        "seccomp=unconfined",
    ),
    (
        "a setarch that runs the program with it on",
        "#!%s\nimport ctypes, os, sys\nctypes.CDLL(None).personality(0)\nos.execvp(sys.argv[2], sys.argv[2:])\n"
        % sys.executable,
        "Wine runs here with address randomization off (setarch -R), which {setarch} did not turn off (a program it "
        "ran has personality 00000000): util-linux's setarch does",
    ),
    ("a machine without setarch", None, "setarch -R: [Errno 2] No such file or directory: 'setarch' (util-linux)"),
]


# The programs that test_fixed_layout finds running in the prefix, each
# with address randomization off: what, how its command line's first word
# ends.
LAYOUT_PROGRAMS = [
    ("the prefix's own, which wineboot started", b"services.exe"),
    ("a service, which services.exe started", b"demo_service.exe"),
]


class Refusals(PrefixCase):
    def test_refusals(self):
        prefix, suite = self.prefix, self.options.suite
        leave_nothing_behind(prefix, suite)
        for what, row in refusal_rows(suite):
            with self.subTest(what):
                try:
                    failures = row(prefix, suite)
                    prefix.check_server()  # else the row ran against a server of its own
                    self.assertEqual(failures, [])
                finally:
                    leave_no_service(prefix)
            if prefix.server_gone():
                break  # that row said so: the others would only say it again

    def test_start_refused(self):
        # A start that the manager refuses fails at once (not as a wait
        # that runs out), naming the service, sc's status and the manager's
        # error.
        prefix, suite = self.prefix, self.options.suite
        probe = windows_path(os.path.join(os.path.dirname(os.path.abspath(suite)), "code_page_probe.exe"))
        for what, command_line, error in (
            ("a missing binary", "Z:\\nonexistent\\demo_service.exe", 2),
            ("a program that is no service", probe, 1053),
        ):
            with self.subTest(what):
                prefix.create(TAVREL, command_line)
                try:
                    with self.assertRaises(WineError) as raised:
                        prefix.start(TAVREL)
                    said = str(raised.exception)
                    self.assertNotIsInstance(raised.exception, WineTimeout, said)
                    self.assertRegex(
                        said,
                        r"^sc start %s exited [1-9]\d* in .*: StartServiceW failed with error %d$"
                        % (re.escape(repr(TAVREL)), error),
                    )
                finally:
                    leave_no_service(prefix)

    def test_state_read(self):
        prefix = self.prefix
        prefix.create(TAVREL, FOREIGN_EXE)
        try:
            for what, name, said, read in STATE_READS:
                with self.subTest(what):
                    folder = os.path.dirname(prefix.path)
                    wine = said and (
                        os.path.join(folder, said) if isinstance(said, str) else unstarted_wine(prefix, *said)
                    )
                    reader = WinePrefix(prefix.path, wine) if said else prefix
                    if said:
                        with self.assertRaises(WineError) as raised:
                            reader.state(name)
                        self.assertEqual(
                            str(raised.exception), read.format(name=name, prefix=prefix.path, folder=folder)
                        )
                    else:
                        self.assertEqual(reader.state(name), read)
        finally:
            leave_no_service(prefix)

    def test_failed_boot(self):
        beside = self.prefix.path + "-unbooted"
        for what, stdout, stderr, line in FAILED_BOOTS:
            with self.subTest(what):
                with self.assertRaises(WineError) as raised:
                    WinePrefix(beside, failing_wine(self.prefix, stdout, stderr)).boot()
                self.assertEqual(str(raised.exception), "failing-wine wineboot exited 1 in %s: %s" % (beside, line))

    def test_fixed_layout(self):
        # Every Wine program of the prefix runs with address randomization
        # off, and so do the programs they start (LAYOUT_PROGRAMS) and what
        # the harness runs (HARNESS_RUNS).
        prefix = self.prefix
        prefix.create(TAVREL, demo_service.command_line(*suite_files(self.options.suite)))
        try:
            prefix.start(TAVREL)
            programs = wine_programs(prefix)
            names = [name.lower() for _, name, _ in programs]
            for what, ending in LAYOUT_PROGRAMS:
                with self.subTest(what):
                    self.assertTrue(any(name.endswith(ending) for name in names), names)
            for pid, name, flags in programs:
                with self.subTest(name):
                    self.assertTrue(flags & ADDR_NO_RANDOMIZE, "%s (pid %d): personality %#x" % (name, pid, flags))
            with self.subTest("a program whose personality cannot be read"):
                # As under Yama's ptrace_scope 1 without CAP_SYS_PTRACE: the
                # program is named, never left out of the check.
                pid, name = next((pid, name) for pid, name, _ in programs if name.lower().endswith(b"services.exe"))

                def refusing(of, what):
                    if (of, what) == (pid, "personality"):
                        raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), "/proc/%d/personality" % of)
                    return read_proc(of, what)

                with self.assertRaises(WineError) as raised:
                    wine_programs(prefix, refusing)
                self.assertIn(
                    "cannot read /proc/%d/personality, of %s (a Wine program of %s): Permission denied"
                    % (pid, os.fsdecode(name), prefix.path),
                    str(raised.exception),
                )
            for what, command in HARNESS_RUNS:
                with self.subTest(what):
                    process, found = waiting_program(prefix, command(prefix), b"cmd.exe")
                    try:
                        self.assertIsNotNone(found, "no cmd.exe came up (status %s)" % process.poll())
                        pid, name, flags = found
                        self.assertTrue(flags & ADDR_NO_RANDOMIZE, "%s (pid %d): personality %#x" % (name, pid, flags))
                    finally:
                        end_waiting(process)
        finally:
            leave_no_service(prefix)

        # A machine that refuses the flag (as a container's default seccomp
        # profile does), a setarch that does not give it, or none at all, is
        # said to before any Wine program runs.
        for what, setarch, said in FIXED_LAYOUT_REFUSALS:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                if setarch is not None:
                    script(os.path.join(folder, "setarch"), setarch)
                path = os.environ["PATH"]
                os.environ["PATH"] = folder + os.pathsep + path if setarch is not None else folder
                try:
                    with self.assertRaises(WineError) as raised:
                        WinePrefix(prefix.path, prefix.wine).command("sc")
                finally:
                    os.environ["PATH"] = path
                self.assertEqual(str(raised.exception), said.format(setarch=os.path.join(folder, "setarch")))
