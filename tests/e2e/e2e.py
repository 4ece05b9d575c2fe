#!/usr/bin/env python3
"""The Wine side of the end-to-end tests (the cases themselves are
stewmgr_e2e.exe):

  e2e.py OPTIONS setup                  make the prefix with a persistent
                                        server, and (--locales) the locales
                                        that the code page cases run under
  e2e.py OPTIONS cleanup                end the server, remove the prefix
  e2e.py OPTIONS wine [--code-page N] PROGRAM [ARGS]
                                        run a Windows program in the prefix,
                                        under the locale whose ANSI code page
                                        is N (from --locales), with its own
                                        output and exit status
  e2e.py OPTIONS console --stewmgr EXE  '-help' and '-stop' on a
                                        pseudo-terminal make one console
                                        write per line
  e2e.py OPTIONS orphan                 a prefix removed by hand under its
                                        running server (a run killed, then
                                        its build folder deleted): removing
                                        the prefix again still ends every
                                        Wine process of its path, and none
                                        under another root, in another
                                        mount namespace or of a prefix whose
                                        path begins with its path
  e2e.py OPTIONS second-run            a setup and a cleanup by a second
                                        run while another one uses the
                                        prefix are refused, and touch
                                        nothing of it; the watcher ends the
                                        server once its run has gone, not
                                        once another run has taken over,
                                        and once a run killed during the
                                        setup has gone
  e2e.py OPTIONS refusals --suite EXE   stewmgr_e2e.exe refuses to run, with
                                        a message and a failing status, when
                                        an exe is missing or a service of
                                        either name is not its demo service;
                                        it fails when it cannot remove one;
                                        and the Wine side's own guards: a
                                        refused start, a state read through
                                        an sc that never ran, a failed boot,
                                        and every Wine program run with
                                        address randomization off

The checks (console, orphan, second-run, refusals) are unittest cases,
their tables rows of subTest.  --starter names the Windows program that
starts a service and prints the manager's error (start_service.exe).

The setup's server is persistent: it serves the whole CTest run, which the
services started by one test and checked by the next need.  The setup also
leaves a watcher behind that ends it, with its services, once CTest has
gone, however the run ended (finished, --stop-on-failure, Ctrl-C or
killed), if the cleanup has not ended it first; the next setup or cleanup
ends that watcher before anything else, so it never ends a later run's
server.  A check that finds the server gone fails at once as a setup fault
naming the prefix.
"""
import argparse
import errno
import fcntl
import itertools
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from stewtest.expected import GUIDE, TAVREL
from stewtools import demo as demo_service
from stewtools import demo_contract
from stewtools.wine import (BOOT_SECONDS, GONE_SECONDS, ServerGone, WineError, WinePrefix, WineTimeout, run,
                            windows_path)

# How long the server of a check's own prefix (one with no watcher)
# outlives its last program, should the check be killed.
SERVER_LINGER_SECONDS = 120

# How long the prefix's service manager waits for a service to start or to
# answer a control (Wine's own default is 10 s): short, so that the case of
# a hung stop handler, which outlasts it, is short too.  The demo service
# reads the same value (demo_service.h); services.exe reads it when it
# starts, and only as a string of digits (REG_SZ; Windows: a REG_DWORD).
MANAGER_WAIT = ("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 5000)

# The Unix locales under which Wine's ANSI code page is 932 and 65001.
CODE_PAGE_LOCALES = {"932": "ja_JP.UTF-8", "65001": "hi_IN.UTF-8"}

# How long a stand-in process may take to become the program it runs.
START_SECONDS = 30

FOREIGN_EXE = "C:\\windows\\system32\\notepad.exe"


class SetupError(Exception):
    """The prefix or the locales could not be made."""


def make_locales(directory):
    """Generates the code page cases' locales into directory (LOCPATH),
    without root."""
    os.makedirs(directory, exist_ok=True)
    for name in CODE_PAGE_LOCALES.values():
        target = os.path.join(directory, name)
        if os.path.isdir(target):
            continue
        source, charmap = name.split(".")
        done = run(["localedef", "-i", source, "-f", charmap, target], 300, stdin=subprocess.DEVNULL,
                   capture_output=True)
        if done.returncode not in (0, 1) or not os.path.isdir(target):
            raise SetupError("localedef %s failed:\n%s" % (name, (done.stdout + done.stderr).decode("utf-8", "replace")))


def setup(prefix, locales):
    # CTest runs this script; once CTest has gone, so does the server.
    ctest = os.getppid()
    if ctest == 1:
        raise SetupError("the process that started it has already gone; no prefix made")
    prefix.remove(ctest)  # whatever an interrupted run left behind
    # Watched from the start: a run killed during the setup (its server
    # persistent from the first boot on) leaves no server behind either.
    prefix.end_when_gone(ctest)
    if locales:
        make_locales(locales)
    prefix.boot()
    key, value, milliseconds = MANAGER_WAIT
    status, _, err = prefix.run_program("reg", "add", key, "/v", value, "/t", "REG_SZ", "/d", str(milliseconds),
                                        "/f")
    if status != 0:
        raise SetupError("reg add %s\\%s exited %d: %s" % (key, value, status, err.decode("utf-8", "replace")))
    prefix.boot()  # its services.exe reads the value anew
    return 0


def run_in_prefix(prefix, locales, code_page, program):
    """Becomes the Windows program, run in the prefix (under the code
    page's locale, if one is given): its output and exit status are its
    own."""
    env = dict(prefix.env)
    if code_page and not locales:
        raise SetupError("--code-page needs --locales, where setup made the locales")
    if code_page:
        env.update(LC_ALL=CODE_PAGE_LOCALES[code_page], LOCPATH=locales)
    prefix.hold_server()  # else the program would boot a server of its own
    command = prefix.command(*program)
    os.execvpe(command[0], command, env)


# What stewmgr prints on a console, and how: each line by one write, as
# soon as it is printed (its arguments, the lines, its exit status).  The
# stop's four lines are its own code's (a buffered stdout would write
# them at once); with no service installed both stops fail.
CONSOLE_RUNS = (("-help", 6, 1), ("-stop", 4, 0))


def console_writes(prefix, stewmgr):
    """On a console each message reaches it as soon as it is printed, by one
    write: the lines of each run in CONSOLE_RUNS are as many WriteConsoleW
    calls (counted in Wine's relay trace, from the moment the program's own
    code runs)."""
    failures = []
    for argument, lines, expected_status in CONSOLE_RUNS:
        trace = os.path.join(os.path.dirname(prefix.path), "console-relay.log")
        command = "WINEDEBUG=+relay %s 2>%s" % (shlex.join(prefix.command(stewmgr, argument)), shlex.quote(trace))
        done = run(["script", "-qec", command, "/dev/null"], 120, env=prefix.env, stdin=subprocess.DEVNULL,
                   capture_output=True)
        with open(trace, encoding="latin-1") as f:
            started = list(itertools.dropwhile(lambda line: "msvcrt.__wgetmainargs" not in line, f))
        os.remove(trace)
        writes = sum(1 for line in started if ":Call KERNEL32.WriteConsoleW(" in line)
        if not started:
            failures.append("%s: no call of msvcrt.__wgetmainargs in the trace: not the runtime's start-up" % argument)
        if writes != lines:
            failures.append("%s: %d console writes for its %d lines, expected %d" % (argument, writes, lines, lines))
        if done.returncode != expected_status:
            failures.append("%s: exit status %d under a pseudo-terminal, expected %d" % (argument, done.returncode,
                                                                                        expected_status))
    return failures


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
        return ["a demo that is no service: status %d, expected one failure saying %r, stdout %r" % (status, said,
                                                                                                   out[-600:])]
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
    """The demo service's log holds its start in the contract's words (so
    that this mirror of its header and the header agree)."""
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
        *[("%r as %s" % (name, command_line), foreign_service(name, command_line))
          for name, command_line in foreign_services(suite)],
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
    process = subprocess.Popen(command, env=prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               start_new_session=True)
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
        return start_in_prefix_env(prefix, ["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER,
                                            "--clear-groups", copy, "300"])
    finally:
        shutil.rmtree(folder)


def no_other_user():
    if os.geteuid() != 0 or not shutil.which("setpriv"):
        return "running as another user needs root and setpriv(1): not here"
    # Under a root folder that only root may enter (a chroot made in a
    # private folder, say), that user cannot even load the C library.
    done = run(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups", "true"], 60,
               stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        return "user %d cannot run a program here: %s" % (OTHER_USER, done.stderr.decode("utf-8", "replace").strip())
    # The row reads that user's /proc/PID/exe, which takes CAP_SYS_PTRACE
    # (a container's root may lack it): tried on a process of that user.
    probe = subprocess.Popen(["setpriv", "--reuid=%d" % OTHER_USER, "--regid=%d" % OTHER_USER, "--clear-groups",
                              "sleep", "60"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + START_SECONDS
        while probe.poll() is None and time.monotonic() < deadline:
            try:
                if os.path.basename(os.readlink("/proc/%d/exe" % probe.pid)) == "sleep":
                    return None
            except PermissionError as error:
                if os.stat("/proc/%d" % probe.pid).st_uid == OTHER_USER:
                    return "user %d's /proc/PID/exe cannot be read here (%s): that takes CAP_SYS_PTRACE" % (
                        OTHER_USER, error.strerror)
            time.sleep(0.05)
    finally:
        probe.kill()
        probe.wait()
    return None  # the row itself says what went wrong


def no_chroot():
    if os.geteuid() != 0 or not shutil.which("chroot"):
        return "chroot needs root and chroot(8): not here"
    return None


def no_unshare():
    if not shutil.which("unshare"):
        return "no unshare(1) here"
    done = run(["unshare", "-m", "true"], 60, stdin=subprocess.DEVNULL, capture_output=True)
    if done.returncode != 0:
        return "unshare -m cannot make a mount namespace here: %s" % done.stderr.decode("utf-8", "replace").strip()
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


def watcher_file(prefix):
    """What the prefix's watcher file holds, or None."""
    return read_or_none(prefix.path + ".watcher")


def ended(pid, limit):
    """Waits until process pid has ended (or is left unreaped) or limit
    seconds have passed; whether it has."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except OSError:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def read_or_none(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def stand_in_run():
    """A process that stands in for a run (CTest) still going: it goes on
    while this check does, and ends once it has gone, however it ended,
    so that a killed check leaves no run that keeps its prefix."""
    return subprocess.Popen(["sh", "-c", 'while kill -0 %d 2>/dev/null; do sleep 0.1; done' % os.getpid()],
                            stdin=subprocess.DEVNULL)


def taken_over(prefix, watched):
    prefix.stop_watcher()  # as a later run's setup does


def waits_for_a_lock(pid, limit):
    """Waits until process pid is blocked on a file lock (as /proc/locks
    says) or limit seconds have passed; whether it is."""
    deadline = time.monotonic() + limit
    while True:
        with open("/proc/locks") as f:
            if any(line.split()[1:2] == ["->"] and line.split()[5:6] == [str(pid)] for line in f):
                return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)


def taken_over_at_the_last_look(prefix, watched):
    # The run goes while a later run holds the watcher's lock, and that
    # run has the prefix (its own token in the file) before the watcher
    # gets the lock for its last look.
    with open(prefix.path + ".watcher.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        watcher = int(watcher_file(prefix).split()[-1])
        watched.kill()
        watched.wait()
        if not waits_for_a_lock(watcher, START_SECONDS):
            raise SetupError("the watcher (pid %d) never came to wait for its lock once its run had gone" % watcher)
        with open(prefix.path + ".watcher", "w") as f:
            f.write("a-later-run's-token\n")


# What a check sees once the prefix's server has gone (its services with
# it): a setup fault naming the prefix, not a service "not installed".
# what, the step, taken on the prefix whose server it held (the first two
# rows on a prefix that holds none yet).
def begins_as_it_ends(prefix):
    """A check that finds the server's pid, which has ended by the time it
    reads when that process started."""
    late = WinePrefix(prefix.path, prefix.wine)
    gone = subprocess.Popen(["true"], stdin=subprocess.DEVNULL)
    gone.wait()
    late.servers = lambda: [gone.pid]
    late.hold_server()


AFTER_THE_SERVER = [
    ("a check that begins", lambda prefix: WinePrefix(prefix.path, prefix.wine).hold_server()),
    ("a check that begins as the server ends", begins_as_it_ends),
    ("a wait for a service's state", lambda prefix: prefix.wait_state(TAVREL, "RUNNING", 1.0)),
    ("a start", lambda prefix: prefix.start(TAVREL)),
]


# The watcher of a prefix, with a stand-in wineserver that notes its
# arguments: what happens while the run it watches goes on (act(prefix,
# the run), which may end the run), whether the watcher then ends the
# server (1) or not (0).
WATCHER_ROWS = [
    ("the run goes", lambda prefix, watched: None, 1),
    ("a later run takes the prefix over, then the run goes", taken_over, 0),
    ("the run goes, and a later run takes the prefix over before the watcher's last look",
     taken_over_at_the_last_look, 0),
]


def script(path, text):
    """Writes an executable script (a stand-in program) to path; returns
    path."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


# What start.exe, which Wine runs sc through, prints when sc ended during
# its start-up (ERROR_INTERNAL_ERROR, 1359), before it exits 1.
NOT_STARTED_TEXT = ("Application could not be started, or no application associated with the specified file.\n"
                    "ShellExecuteEx failed: Internal error.\r\n\n")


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
    return script(path, "#!/bin/sh\n"
                        'if [ "$1" = sc ] && mkdir %s 2>/dev/null; then\n'
                        "    printf '%%s' %s\n"
                        "    printf '%%s' %s >&2\n"
                        "    exit 1\n"
                        "fi\n"
                        'exec %s "$@"\n' % (shlex.quote(ended), shlex.quote(stdout), shlex.quote(stderr),
                                            shlex.quote(shutil.which(prefix.wine) or prefix.wine)))


# A service's state read through sc: what, the service (TAVREL is
# registered, GUIDE not), what the first run of sc says when it fails
# (stdout, stderr; None: sc runs; a text: the wine it runs, beside the
# prefix, is not there), the state read or the error raised.  An sc that
# never ran is no "does not exist", and is not run again: a second run
# would read the state.  Nor is a failure that says why.
STATE_READS = [
    ("a service that does not exist", GUIDE, None, None),
    ("a service that exists", TAVREL, None, "STOPPED"),
    ("a query that ends during its start-up", TAVREL, (NOT_STARTED_TEXT, ""),
     "sc query {name} ended during its start-up in {prefix}: ShellExecuteEx failed: Internal error."),
    ("a query whose start.exe ends during its start-up", TAVREL, ("", NOT_MAPPED_TEXT),
     "sc query {name} ended during its start-up in {prefix}: " + NOT_MAPPED_TEXT.strip()),
    ("a query through a wine that is not there", TAVREL, "no-wine",
     "sc query {name} exited 127 in {prefix}: setarch: failed to execute {folder}/no-wine: No such file or "
     "directory"),
    ("a query whose sc start.exe cannot find", TAVREL, (NOT_FOUND_TEXT, ""),
     "sc query {name!r} exited 1 in {prefix}: ShellExecuteEx failed: File not found."),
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
    return script(os.path.join(os.path.dirname(prefix.path), "failing-wine"),
                  "#!/bin/sh\nprintf '%%s' %s\nprintf '%%s' %s >&2\nexit 1\n" % (shlex.quote(stdout),
                                                                              shlex.quote(stderr)))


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
            raise WineError("cannot read %s, of %s (a Wine program of %s): %s%s" % (
                error.filename or "/proc/%d" % pid, (read_or_none("/proc/%d/cmdline" % pid) or "?").split("\0")[0],
                prefix.path, error.strerror or error,
                " (under Yama's ptrace_scope 1 that takes CAP_SYS_PTRACE)" if isinstance(error, PermissionError)
                else ""))
        found.append((pid, program, flags))
    return found


# The harness's ways of running a program in the prefix, each given a
# cmd that waits on its stdin, so that the cmd.exe it runs can be found
# among the prefix's programs (Wine 10 runs no Unix program as one, and a
# Windows program reading Z:\proc\self reads the server's): what, its
# command line.
HARNESS_RUNS = [
    ("WinePrefix.command", lambda prefix: prefix.command("cmd")),
    ("e2e.py wine, as the suite runs", lambda prefix: [
        sys.executable, os.path.abspath(__file__), "--prefix", prefix.path, "--wine", prefix.wine, "wine", "cmd"]),
]


def waiting_program(prefix, command, ending):
    """Runs command, a Wine program that ends at the end of its stdin, and
    returns the Popen and the first of the prefix's programs (pid, program,
    personality) whose command line's first word ends with ending, or None
    if none has come up in START_SECONDS."""
    process = subprocess.Popen(command, env=prefix.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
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
    ("a machine that refuses the flag",
     "#!/bin/sh\necho 'setarch: failed to set personality to x86_64: Operation not permitted' >&2\nexit 1\n",
     "Wine runs here with address randomization off (setarch -R), which this machine refuses: setarch: failed to "
     "set personality to x86_64: Operation not permitted; in a container, run it with --security-opt "
     "seccomp=unconfined"),
    ("a setarch that runs the program with it on",
     "#!%s\nimport ctypes, os, sys\nctypes.CDLL(None).personality(0)\nos.execvp(sys.argv[2], sys.argv[2:])\n"
     % sys.executable,
     "Wine runs here with address randomization off (setarch -R), which {setarch} did not turn off (a program it "
     "ran has personality 00000000): util-linux's setarch does"),
    ("a machine without setarch", None, "setarch -R: [Errno 2] No such file or directory: 'setarch' (util-linux)"),
]


# The programs that test_fixed_layout finds running in the prefix, each
# with address randomization off: what, how its command line's first word
# ends.
LAYOUT_PROGRAMS = [
    ("the prefix's own, which wineboot started", b"services.exe"),
    ("a service, which services.exe started", b"demo_service.exe"),
]


# The steps of a setup at which its run is killed (CTest and the setup
# together, as a kill of the run's process group would): what, a shell
# pattern for the arguments of the Wine command that the step runs, which
# a stand-in wine holds there.  However far the setup got, its server and
# every program of the prefix end once the run has gone.
SETUP_STEPS = [
    ("its first boot", "wineboot -i"),
    ("its boot with a persistent server", "wineboot"),
    ("its registry change", "reg add *ServicesPipeTimeout*"),
]


def holding_wine(prefix, pattern, reached):
    """A stand-in wine beside the prefix that runs the prefix's wine, but
    instead of a command whose arguments match pattern writes its caller's
    pid (the setup's) to the file reached, and waits while that caller and
    this check go on (so that it never outlives either)."""
    path = os.path.join(os.path.dirname(prefix.path), "holding-wine")
    return script(path, '#!/bin/sh\ncase "$*" in\n'
                        '    %s) echo "$PPID" >%s.new && mv %s.new %s\n'
                        '        while kill -0 "$PPID" 2>/dev/null && kill -0 %d 2>/dev/null; do sleep 0.1; done\n'
                        '        exit 1 ;;\n'
                        'esac\nexec %s "$@"\n' % (pattern.replace(" ", "\\ "), *[shlex.quote(reached)] * 3,
                                                  os.getpid(), shlex.quote(shutil.which(prefix.wine) or prefix.wine)))


def wait_for_file(path, process):
    """Waits until the file at path exists while process (a Popen) goes
    on; SetupError if it ends first."""
    deadline = time.monotonic() + BOOT_SECONDS
    while not os.path.exists(path):
        if process.poll() is not None or time.monotonic() > deadline:
            raise SetupError("the setup did not reach %s (status %s)" % (path, process.poll()))
        time.sleep(0.05)


def wine_left(prefix, limit):
    """The prefix's Wine processes still there after up to limit seconds."""
    deadline = time.monotonic() + limit
    while prefix.wine_processes() and time.monotonic() < deadline:
        time.sleep(0.2)
    return prefix.wine_processes()


# The first run's watcher file as a second run may find it: what, its
# text from the whole one.  Its token and run are written before the
# watcher is started, its watcher's pid after.
def watcher_file_forms(whole):
    return [
        ("whole", whole),
        ("its watcher's pid not yet written", "".join(whole.splitlines(True)[:2])),
    ]


class Checks(unittest.TestCase):
    """The checks of e2e.py, one per command (main runs the one asked for);
    prefix and options come from the command line."""
    prefix = options = None

    def test_console(self):
        # stewmgr -help on a console
        self.assertEqual(console_writes(self.prefix, self.options.stewmgr), [])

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
        for what, command_line, error in (("a missing binary", "Z:\\nonexistent\\demo_service.exe", 2),
                                          ("a program that is no service", probe, 1053)):
            with self.subTest(what):
                prefix.create(TAVREL, command_line)
                try:
                    with self.assertRaises(WineError) as raised:
                        prefix.start(TAVREL)
                    said = str(raised.exception)
                    self.assertNotIsInstance(raised.exception, WineTimeout, said)
                    self.assertRegex(said, r"^sc start %s exited [1-9]\d* in .*: StartServiceW failed with error %d$" % (
                        re.escape(repr(TAVREL)), error))
                finally:
                    leave_no_service(prefix)

    def test_state_read(self):
        prefix = self.prefix
        prefix.create(TAVREL, FOREIGN_EXE)
        try:
            for what, name, said, read in STATE_READS:
                with self.subTest(what):
                    folder = os.path.dirname(prefix.path)
                    wine = said and (os.path.join(folder, said) if isinstance(said, str)
                                     else unstarted_wine(prefix, *said))
                    reader = WinePrefix(prefix.path, wine) if said else prefix
                    if said:
                        with self.assertRaises(WineError) as raised:
                            reader.state(name)
                        self.assertEqual(str(raised.exception), read.format(name=name, prefix=prefix.path,
                                                                            folder=folder))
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
                self.assertIn("cannot read /proc/%d/personality, of %s (a Wine program of %s): Permission denied"
                              % (pid, os.fsdecode(name), prefix.path), str(raised.exception))
            for what, command in HARNESS_RUNS:
                with self.subTest(what):
                    process, found = waiting_program(prefix, command(prefix), b"cmd.exe")
                    try:
                        self.assertIsNotNone(found, "no cmd.exe came up (status %s)" % process.poll())
                        pid, name, flags = found
                        self.assertTrue(flags & ADDR_NO_RANDOMIZE, "%s (pid %d): personality %#x" % (name, pid,
                                                                                                    flags))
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
                    done = run([sys.executable, os.path.abspath(__file__), "--prefix", link, "--wine",
                                self.prefix.wine, "cleanup"], 120, stdin=subprocess.DEVNULL, capture_output=True)
                    said = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
                    self.assertNotEqual(done.returncode, 0, said)
                    self.assertRegex(said, r"\A[^\n]*%s[^\n]* a symbolic link[^\n]*\Z" % re.escape(link))
                    self.assertEqual(os.path.islink(link) and os.path.exists(target), bool(made),
                                     "the link or what it points to was removed")
                finally:
                    os.remove(link)
                    shutil.rmtree(target, ignore_errors=True)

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

    def test_watcher(self):
        prefix = WinePrefix(self.prefix.path + "-watched")
        prefix.wineserver = os.path.join(os.path.dirname(prefix.path), "stand-in-wineserver")
        noted = prefix.wineserver + ".called"
        script(prefix.wineserver, '#!/bin/sh\necho "$@" >>%s\n' % shlex.quote(noted))
        for what, act, ends in WATCHER_ROWS:
            with self.subTest(what):
                if os.path.exists(noted):
                    os.remove(noted)
                watched = stand_in_run()
                try:
                    prefix.end_when_gone(watched.pid)
                    with open(prefix.path + ".watcher") as f:
                        watcher = int(f.read().split()[-1])
                    self.assertFalse(ended(watcher, 1), "the watcher ended while its run goes on")
                    act(prefix, watched)
                finally:
                    watched.kill()
                    watched.wait()
                self.assertTrue(ended(watcher, 60), "the watcher is still running once its run has gone")
                self.assertEqual(read_or_none(noted), "-k\n" if ends else None)
        prefix.stop_watcher()

    def test_interrupted_setup(self):
        prefix = self.prefix
        reached = prefix.path + ".step-reached"
        for what, pattern in SETUP_STEPS:
            with self.subTest(what):
                if os.path.exists(reached):
                    os.remove(reached)
                setup = [sys.executable, os.path.abspath(__file__), "--prefix", prefix.path, "--wine",
                         holding_wine(prefix, pattern, reached), "setup"]
                # The shell stands in for CTest: the run whose end the
                # setup's server follows.  Both are in this check's process
                # group, which a kill of the whole run reaches.
                ctest = subprocess.Popen(["sh", "-c", '"$@"; :', "sh", *setup], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL)
                try:
                    wait_for_file(reached, ctest)
                    with open(reached) as f:
                        os.kill(int(f.read()), signal.SIGKILL)  # the setup
                finally:
                    ctest.kill()
                    ctest.wait()
                try:
                    left = wine_left(prefix, GONE_SECONDS)
                    self.assertEqual(left, [], "Wine processes of %s outlive a run killed during %s" % (
                        prefix.path, what))
                finally:
                    prefix.remove()

    def test_second_run(self):
        # A run that is still going (here a stand-in process, watched as
        # CTest is) keeps the prefix: a second run's setup and cleanup,
        # started from elsewhere, each fail with a message and leave its
        # watcher as it was.
        prefix = self.prefix
        first = stand_in_run()
        try:
            prefix.end_when_gone(first.pid)
            whole = watcher_file(prefix)
            for form, watching in watcher_file_forms(whole):
                with open(prefix.path + ".watcher", "w") as f:
                    f.write(watching)
                for step in ("setup", "cleanup"):
                    with self.subTest(step, watcher_file=form):
                        done = run([sys.executable, os.path.abspath(__file__), "--prefix", prefix.path, "--wine",
                                    prefix.wine, step], 120, stdin=subprocess.DEVNULL, capture_output=True)
                        said = (done.stdout + done.stderr).decode("utf-8", "replace")
                        self.assertNotEqual(done.returncode, 0, said)
                        self.assertIn("in use by another run (pid %d)" % first.pid, said)
                        self.assertEqual(watcher_file(prefix), watching, "the first run's watcher was changed")
            with open(prefix.path + ".watcher", "w") as f:
                f.write(whole)  # so that its watcher is ended below
        finally:
            first.kill()
            first.wait()
            prefix.remove()  # and whatever a second run made of it


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make and use")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--locales", help="where the code page cases' locales are generated")
    parser.add_argument("--starter", help="start_service.exe, which prints the manager's error")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("setup")
    sub.add_parser("cleanup")
    wine = sub.add_parser("wine")
    wine.add_argument("--code-page", choices=sorted(CODE_PAGE_LOCALES))
    wine.add_argument("program", nargs=argparse.REMAINDER)
    sub.add_parser("console").add_argument("--stewmgr", required=True)
    sub.add_parser("refusals").add_argument("--suite", required=True)
    sub.add_parser("orphan")
    sub.add_parser("second-run")
    return parser.parse_args()


CHECKS = {"console": ["test_console"],
          "refusals": ["test_refusals", "test_start_refused", "test_state_read", "test_failed_boot",
                       "test_fixed_layout"],
          "orphan": ["test_server_gone", "test_orphan", "test_linked_prefix"],
          "second-run": ["test_second_run", "test_watcher", "test_interrupted_setup"]}


def main():
    args = parse_arguments()
    prefix = WinePrefix(args.prefix, args.wine, args.starter)
    try:
        if args.command == "setup":
            return setup(prefix, args.locales)
        if args.command == "cleanup":
            prefix.remove(os.getppid())
            return 0
        if args.command == "wine":
            return run_in_prefix(prefix, args.locales, args.code_page, args.program)
        if args.command == "refusals":
            prefix.hold_server()  # the setup's, which its services live in
        Checks.prefix, Checks.options = prefix, args
        checks = unittest.TestSuite(Checks(name) for name in CHECKS[args.command])
        result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(checks)
        return 0 if result.wasSuccessful() else 1
    except SetupError as error:
        print("e2e.py %s: %s" % (args.command, error))
        return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WineError as error:
        sys.exit("e2e.py: %s" % error)  # what Wine said, in one line
