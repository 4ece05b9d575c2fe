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
                                        Wine process of its path
  e2e.py OPTIONS second-run            a setup and a cleanup by a second
                                        run while another one uses the
                                        prefix are refused, and touch
                                        nothing of it
  e2e.py OPTIONS refusals --suite EXE   stewmgr_e2e.exe refuses to run, with
                                        a message and a failing status, when
                                        an exe is missing or a service of
                                        either name is not its demo service;
                                        it fails when it cannot remove one

The setup also leaves a watcher behind that ends the prefix's wineserver,
with its services, once CTest has gone, however the run ended (finished,
--stop-on-failure, Ctrl-C or killed); the next setup or cleanup ends that
watcher before anything else, so it never ends a later run's server.  The
server lingers for a while after the last program has ended, not for good.
"""
import argparse
import itertools
import os
import shlex
import shutil
import signal
import subprocess
import sys

from stewtest.expected import GUIDE, TAVREL
from stewtools import demo as demo_service
from stewtools import demo_contract
from stewtools.wine import WineError, WinePrefix, run

# How long the test prefix's server outlives its last program.
SERVER_LINGER_SECONDS = 120

# How long the prefix's service manager waits for a service to start or to
# answer a control (Wine's own default is 10 s): short, so that the case of
# a hung stop handler, which outlasts it, is short too.  The demo service
# reads the same value (demo_service.h); services.exe reads it when it
# starts, and only as a string of digits (REG_SZ; Windows: a REG_DWORD).
MANAGER_WAIT = ("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 5000)

# The Unix locales under which Wine's ANSI code page is 932 and 65001.
CODE_PAGE_LOCALES = {"932": "ja_JP.UTF-8", "65001": "hi_IN.UTF-8"}

FOREIGN_EXE = "C:\\windows\\system32\\notepad.exe"


class SetupError(Exception):
    """The prefix or the locales could not be made."""


def report(what, failures):
    """Prints one check's verdict, with its failures under it; returns its
    exit status."""
    print("%s %s" % ("FAIL" if failures else "ok  ", what))
    for failure in failures:
        print("     " + failure)
    return 1 if failures else 0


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
    if locales:
        make_locales(locales)
    prefix.boot(linger=SERVER_LINGER_SECONDS)
    key, value, milliseconds = MANAGER_WAIT
    status, _, err = prefix.run_program("reg", "add", key, "/v", value, "/t", "REG_SZ", "/d", str(milliseconds),
                                        "/f")
    if status != 0:
        raise SetupError("reg add %s\\%s exited %d: %s" % (key, value, status, err.decode("utf-8", "replace")))
    prefix.boot(linger=SERVER_LINGER_SECONDS)  # its services.exe reads the value anew
    prefix.end_when_gone(ctest)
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
        command = "WINEDEBUG=+relay %s %s %s 2>%s" % (shlex.quote(prefix.wine), shlex.quote(stewmgr), argument,
                                                       shlex.quote(trace))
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
    return report("stewmgr on a console: one write a line", failures)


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
    status, _, err = prefix.run_program(suite, "--stewmgr=Z:\\nonexistent\\stewmgr.exe")
    if status == 0 or b"nonexistent" not in err:
        return ["a missing stewmgr.exe: status %d, stderr %r" % (status, err)]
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


def foreign_services(prefix, suite):
    """A service of either name that is not this folder's demo service stops
    the suite before it touches anything."""
    demo, log = suite_files(suite)
    foreign = [
        (TAVREL, FOREIGN_EXE),
        (GUIDE, FOREIGN_EXE),
        (TAVREL, demo_service.command_line("/elsewhere/demo_service.exe", log)),
        (GUIDE, demo_service.command_line(demo, "/elsewhere/services.log")),
    ]
    failures = []
    for name, command_line in foreign:
        prefix.create(name, command_line)
        try:
            status, out, err = prefix.run_program(suite)
            if status == 0 or name.encode() not in err or b"RUN" in out:
                failures.append("%r as %s: status %d, stdout %r, stderr %r" % (name, command_line, status, out[:200],
                                                                              err))
            if prefix.state(name) != "STOPPED":
                failures.append("%r as %s was touched: %s" % (name, command_line, prefix.state(name)))
        finally:
            prefix.delete(name)
    return failures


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


def refusals(prefix, suite):
    """The suite's guards: a missing exe and a foreign service each stop
    stewmgr_e2e.exe before it touches anything, with a message naming what
    is wrong and a status that is not 0; a service of ours that cannot be
    removed at the end fails the run."""
    # What an interrupted run left: the suite removes its own services
    # itself (it ends each mode its own way), and a foreign one left by an
    # interrupted run of this check goes too.
    prefix.run_program(suite, "--gtest_filter=-*")
    for name in (GUIDE, TAVREL):
        prefix.delete(name)
    failures = (missing_exe(prefix, suite) + not_a_service(prefix, suite) + foreign_services(prefix, suite) +
                frozen_service(prefix, suite))
    return report("stewmgr_e2e.exe refuses a missing exe and foreign services, and fails when a service is left",
                  failures)


def delete_prefix(prefix):
    shutil.rmtree(prefix.path)  # as somebody cleaning the build folder would


def leave_a_program(prefix):
    # A program caught starting as its server ended (seen: a winedevice.exe
    # left for minutes) is, to the prefix, a Wine process that does not
    # end: here a copy of sleep under a Wine name, in the prefix's
    # environment.
    stuck = os.path.join(os.path.dirname(prefix.path), "wine-caught-starting")
    shutil.copy(shutil.which("sleep"), stuck)
    subprocess.Popen([stuck, "300"], env=prefix.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                     start_new_session=True)


def orphaned_server(prefix):
    """Processes of the prefix that 'wineserver -k' does not end (a server
    whose prefix was deleted under it no longer answers for that path, nor
    do its programs; a program caught starting never sees its server go)
    are still the path's
    (their environment names it): the next setup or cleanup ends them
    rather than wait for them forever."""
    failures = []
    for what, act in (("its prefix deleted under its server", delete_prefix),
                      ("a program that never sees its server end", leave_a_program)):
        prefix.remove()
        prefix.boot(linger=SERVER_LINGER_SECONDS)
        act(prefix)
        try:
            prefix.remove()
        except WineError as error:
            failures.append("%s: %s" % (what, error))
        left = prefix.wine_processes()
        if left:
            failures.append("%s: Wine processes %s of %s are left" % (what, left, prefix.path))
        for pid in left:  # so that one failure stays one
            os.kill(pid, signal.SIGKILL)
    return report("a prefix's processes that its server leaves behind are ended", failures)


def watcher_file(prefix):
    """What the prefix's watcher file holds, or None."""
    try:
        with open(prefix.path + ".watcher") as f:
            return f.read()
    except OSError:
        return None


def second_run(prefix):
    """A run that is still going (here a stand-in process, watched as CTest
    is) keeps the prefix: a second run's setup and cleanup, started from
    elsewhere, each fail with a message and leave its watcher as it was."""
    first = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL)
    failures = []
    try:
        prefix.end_when_gone(first.pid)
        watching = watcher_file(prefix)
        for step in ("setup", "cleanup"):
            done = run([sys.executable, os.path.abspath(__file__), "--prefix", prefix.path, "--wine", prefix.wine,
                        step], 120, stdin=subprocess.DEVNULL, capture_output=True)
            said = (done.stdout + done.stderr).decode("utf-8", "replace")
            if done.returncode == 0 or "in use by another run (pid %d)" % first.pid not in said:
                failures.append("a second run's %s: status %d, said %r" % (step, done.returncode, said))
            if watcher_file(prefix) != watching:
                failures.append("a second run's %s changed the first run's watcher" % step)
    finally:
        first.kill()
        first.wait()
        prefix.remove()  # and whatever a second run made of it
    return report("a second run is refused the prefix of a run still going", failures)


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make and use")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--locales", help="where the code page cases' locales are generated")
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


def main():
    args = parse_arguments()
    prefix = WinePrefix(args.prefix, args.wine)
    try:
        if args.command == "setup":
            return setup(prefix, args.locales)
        if args.command == "cleanup":
            prefix.remove(os.getppid())
            return 0
        if args.command == "wine":
            return run_in_prefix(prefix, args.locales, args.code_page, args.program)
        if args.command == "refusals":
            return refusals(prefix, args.suite)
        if args.command == "orphan":
            return orphaned_server(prefix)
        if args.command == "second-run":
            return second_run(prefix)
        return console_writes(prefix, args.stewmgr)
    except SetupError as error:
        print("e2e.py %s: %s" % (args.command, error))
        return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WineError as error:
        sys.exit("e2e.py: %s" % error)  # what Wine said, in one line
