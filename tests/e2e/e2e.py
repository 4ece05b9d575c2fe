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
                                        either name is not its demo service

The setup also leaves a watcher behind that ends the prefix's wineserver,
with its services, once CTest has gone, however the run ended (finished,
--stop-on-failure, Ctrl-C or killed).
"""
import argparse
import os
import shlex
import subprocess
import sys

from stewtest.wine import WinePrefix, run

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


def refusals(prefix, suite):
    """A missing exe and a foreign service each stop stewmgr_e2e.exe before
    it touches anything: a message naming what is wrong, a status that is
    not 0, and the foreign service left as it was."""
    failures = []
    status, out, err = prefix.run(suite, "--stewmgr=Z:\\nonexistent\\stewmgr.exe")
    if status == 0 or b"nonexistent" not in err:
        failures.append("a missing stewmgr.exe: status %d, stderr %r" % (status, err))
    foreign = "Velorin Tavrel"
    prefix.create(foreign, "C:\\windows\\system32\\notepad.exe")
    try:
        status, out, err = prefix.run(suite)
        if status == 0 or foreign.encode() not in err or b"RUN" in out:
            failures.append("a foreign %r: status %d, stdout %r, stderr %r" % (foreign, status, out[:200], err))
        if prefix.state(foreign) != "STOPPED":
            failures.append("the foreign service was touched: %s" % prefix.state(foreign))
    finally:
        prefix.delete(foreign)
    print("%s stewmgr_e2e.exe refuses a missing exe and a foreign service" % ("FAIL" if failures else "ok  "))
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
        prefix.boot()
        # CTest runs this script; once CTest has gone, so does the server.
        prefix.end_when_gone(os.getppid())
        return 0
    if args.command == "cleanup":
        prefix.remove()
        return 0
    if args.command == "refusals":
        return refusals(prefix, args.suite)
    return console_writes(prefix, args.stewmgr)


if __name__ == "__main__":
    sys.exit(main())
