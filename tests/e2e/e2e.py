#!/usr/bin/env python3
"""The Wine side of the end-to-end tests (the cases themselves are
stewmgr_e2e.exe):

  e2e.py OPTIONS setup [--locales DIR]  make the prefix with a persistent
                                        server, and the locales that the
                                        code page cases run under
  e2e.py OPTIONS cleanup                end the server, remove the prefix
  e2e.py OPTIONS console --stewmgr EXE  '-help' on a pseudo-terminal makes
                                        six console writes, one per line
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
import os
import shlex
import signal
import subprocess
import sys

from stewtest.expected import GUIDE, TAVREL
from stewtools import demo as demo_service
from stewtools.wine import WineError, WinePrefix, run

# How long the test prefix's server outlives its last program.
SERVER_LINGER_SECONDS = 120

# The Unix locales under which Wine's ANSI code page is 932 and 65001.
LOCALES = {"ja_JP.UTF-8": ("ja_JP", "UTF-8"), "hi_IN.UTF-8": ("hi_IN", "UTF-8")}


def make_locales(directory):
    """Generates the locales into directory (LOCPATH), without root."""
    os.makedirs(directory, exist_ok=True)
    for name, (source, charmap) in LOCALES.items():
        if os.path.isdir(os.path.join(directory, name)):
            continue
        done = run(["localedef", "-i", source, "-f", charmap, os.path.join(directory, name)], 300,
                   stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode not in (0, 1) or not os.path.isdir(os.path.join(directory, name)):
            print("localedef %s failed:\n%s" % (name, (done.stdout + done.stderr).decode("utf-8", "replace")))
            return False
    return True


def console_writes(prefix, stewmgr):
    """On a console each message reaches it as soon as it is printed, by one
    write: the six usage lines are six WriteConsoleW calls (counted in
    Wine's relay trace, from the moment the program's own code runs)."""
    trace = os.path.join(os.path.dirname(prefix.path), "console-relay.log")
    command = "WINEDEBUG=+relay %s %s -help 2>%s" % (shlex.quote(prefix.wine), shlex.quote(stewmgr),
                                                      shlex.quote(trace))
    done = run(["script", "-qec", command, "/dev/null"], 120, env=prefix.env, stdin=subprocess.DEVNULL,
               capture_output=True)
    writes, started = 0, False
    with open(trace, encoding="latin-1") as f:
        for line in f:
            started = started or "msvcrt.__wgetmainargs" in line
            writes += started and ":Call KERNEL32.WriteConsoleW(" in line
    os.remove(trace)
    failures = []
    if not started:
        failures.append("no call of msvcrt.__wgetmainargs in the trace: not the runtime's start-up")
    if writes != 6:
        failures.append("%d console writes for the six usage lines, expected 6" % writes)
    if done.returncode != 1:
        failures.append("exit status %d under a pseudo-terminal, expected 1" % done.returncode)
    print("%s stewmgr -help on a console" % ("FAIL" if failures else "ok  "))
    for failure in failures:
        print("     " + failure)
    return 1 if failures else 0


def running(exe_name):
    """For WinePrefix.pids: whether a process's command line names exe_name."""
    def runs(pid):
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return exe_name.encode() in f.read().lower()
    return runs


def refusals(prefix, suite):
    """The suite's guards.  A missing exe, and a service of either name that
    is not this folder's demo service, each stop stewmgr_e2e.exe before it
    touches anything: a message naming what is wrong, a status that is not
    0, and the service left as it was.  And a service of ours that cannot
    be removed at the end fails the run."""
    failures = []
    # What an interrupted run left: the suite removes its own services
    # itself (it ends each mode its own way), and a foreign one left by an
    # interrupted run of this check goes too.
    prefix.run(suite, "--gtest_filter=-*")
    for name in (GUIDE, TAVREL):
        prefix.delete(name)
    status, out, err = prefix.run(suite, "--stewmgr=Z:\\nonexistent\\stewmgr.exe")
    if status == 0 or b"nonexistent" not in err:
        failures.append("a missing stewmgr.exe: status %d, stderr %r" % (status, err))
    here = os.path.dirname(os.path.abspath(suite))
    demo = os.path.join(here, "demo_service.exe")
    log = os.path.join(here, "stewmgr_e2e.work", "services.log")
    foreign = [
        (TAVREL, "C:\\windows\\system32\\notepad.exe"),
        (GUIDE, "C:\\windows\\system32\\notepad.exe"),
        (TAVREL, demo_service.command_line("/elsewhere/demo_service.exe", log)),
        (GUIDE, demo_service.command_line(demo, "/elsewhere/services.log")),
    ]
    for name, command_line in foreign:
        prefix.create(name, command_line)
        try:
            status, out, err = prefix.run(suite)
            if status == 0 or name.encode() not in err or b"RUN" in out:
                failures.append("%r as %s: status %d, stdout %r, stderr %r" % (name, command_line, status, out[:200],
                                                                              err))
            if prefix.state(name) != "STOPPED":
                failures.append("%r as %s was touched: %s" % (name, command_line, prefix.state(name)))
        finally:
            prefix.delete(name)
    # Ours, running, refusing the stop control, and its process frozen: the
    # suite ends such a service through its quit file, which a frozen
    # process never sees, so it cannot remove it, and says so.  (Refusing
    # the control, it is sent none: a control that times out on a frozen
    # process leaves Wine's manager slow to forget the service.)
    quit_file = "%s.%s.quit" % (log, TAVREL)
    prefix.create(TAVREL, demo_service.command_line(demo, log, "nostop"))
    prefix.start(TAVREL)
    frozen = prefix.pids(running("demo_service.exe"))
    try:
        for pid in frozen:
            os.kill(pid, signal.SIGSTOP)
        status, out, err = prefix.run(suite, "--gtest_filter=-*", "--service-wait=5")
        if not frozen or status != 1 or b"could not be removed" not in err or TAVREL.encode() not in err:
            failures.append("a service left behind (%d frozen): status %d, stderr %r" % (len(frozen), status, err))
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
    print("%s stewmgr_e2e.exe refuses a missing exe and foreign services, and fails when a service is left"
          % ("FAIL" if failures else "ok  "))
    for failure in failures:
        print("     " + failure)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make and use")
    parser.add_argument("--wine", default="wine")
    sub = parser.add_subparsers(dest="command", required=True)
    setup = sub.add_parser("setup")
    setup.add_argument("--locales", help="where to generate the code page cases' locales")
    sub.add_parser("cleanup")
    console = sub.add_parser("console")
    console.add_argument("--stewmgr", required=True)
    refuse = sub.add_parser("refusals")
    refuse.add_argument("--suite", required=True)
    args = parser.parse_args()

    prefix = WinePrefix(args.prefix, args.wine)
    if args.command == "setup":
        prefix.remove()  # whatever an interrupted run left behind
        if args.locales and not make_locales(args.locales):
            return 1
        # CTest runs this script; once CTest has gone, so does the server.
        ctest = os.getppid()
        if ctest == 1:
            print("e2e.py setup: the process that started it has already gone; no prefix made")
            return 1
        prefix.boot(linger=SERVER_LINGER_SECONDS)
        prefix.end_when_gone(ctest)
        return 0
    if args.command == "cleanup":
        prefix.remove()
        return 0
    if args.command == "refusals":
        return refusals(prefix, args.suite)
    return console_writes(prefix, args.stewmgr)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WineError as error:
        sys.exit("e2e.py: %s" % error)  # what Wine said, in one line
