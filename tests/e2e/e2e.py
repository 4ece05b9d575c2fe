#!/usr/bin/env python3
"""End-to-end tests: the real stewmgr.exe against Wine's service manager.

  e2e.py OPTIONS setup          make the prefix, start a persistent server
  e2e.py OPTIONS cleanup        end the server, remove the prefix
  e2e.py OPTIONS run GROUP      run one group of cases (see GROUPS)

Each case puts the two services in a known state (registered as the demo
service in some mode, running or stopped, or not installed), runs
stewmgr.exe once, and checks separately: stdout byte for byte, the exit
status, that stderr is empty, the services' states afterwards through
'sc query', and what each service logged.  Every wait is for a state or a
log line, with a limit.
"""
import argparse
import os
import shlex
import subprocess
import sys
import time

from stewtest import expected
from stewtest.names import GUIDE, TAVREL
from stewtest.services import GONE, RUNNING, RUNNING_NOSTOP, RUNNING_SLOWSTOP, STOPPED, DemoServices
from stewtest.wine import WinePrefix, WineTimeout, finish, run, windows_path

USAGE = expected.USAGE
STOPPING = ["stop control received", "stopped"]
LOG_SECONDS = 10.0  # how long a case waits for the log lines it expects


def case(name, args, guide, tavrel, out, status, after, events, stop_order=None):
    """after: each service's state afterwards (None: not installed).
    events: what each service logged during the run, in order.
    stop_order: the services in the order their stop controls reached them."""
    return dict(name=name, args=args, setup={GUIDE: guide, TAVREL: tavrel}, out=out, status=status,
                after=after, events=events, stop_order=stop_order or [])


def usage_case(name, args):
    return case(name, args, RUNNING, RUNNING, USAGE, 1, {GUIDE: "RUNNING", TAVREL: "RUNNING"},
                {GUIDE: [], TAVREL: []})


GROUPS = {
    "usage": [
        usage_case("no argument", []),
        usage_case("-help", ["-help"]),
        usage_case("question mark", ["?"]),
        usage_case("-i is the installer's", ["-i"]),
        usage_case("slash form", ["/stop"]),
        usage_case("word with more after it", ["-STOPX"]),
        usage_case("empty argument", [""]),
        usage_case("blank before the word", [" -start"]),
        usage_case("-help followed by a command word", ["-help", "-start"]),
    ],
    # Oversized, non-ASCII and format-laden words are words like any other.
    # Characters outside the ANSI code page must not be mapped to look-alike
    # ASCII ("best fit"): U+2212 and fullwidth letters do not make "-stop".
    "hostile": [
        usage_case("one argument of 32,000 bytes", ["-" + "s" * 31999]),
        usage_case("a real word and 31,000 bytes more", ["-stop" + "p" * 31000]),
        usage_case("four arguments of 8,000 bytes", ["x" * 8000] * 4),
        usage_case("capital A with umlaut", ["-st\u00c4rt"]),
        usage_case("long s, which Unicode folds to s", ["-\u017ftart"]),
        usage_case("minus sign for the hyphen", ["\u2212stop"]),
        usage_case("fullwidth letters", ["-\uff53\uff54\uff4f\uff50"]),
        usage_case("fullwidth hyphen-minus", ["\uff0du"]),
        usage_case("format conversions", ["%s%s%s%n%x"]),
        usage_case("a real word with conversions after it", ["-start%n%s"]),
        usage_case("bytes that are not UTF-8, which a C locale would turn into -u", [os.fsdecode(b"\xad\xf5")]),
    ],
    "start": [
        case("stopped guide starts, Tavrel untouched", ["-Start"], STOPPED, STOPPED, expected.start(1), 0,
             {GUIDE: "RUNNING", TAVREL: "STOPPED"}, {GUIDE: ["running"], TAVREL: []}),
        # The converted word must end where it ends, whatever follows it.
        case("the word followed by more arguments", ["-start", "-stop", "x" * 100], STOPPED, STOPPED,
             expected.start(1), 0, {GUIDE: "RUNNING", TAVREL: "STOPPED"}, {GUIDE: ["running"], TAVREL: []}),
        case("running guide", ["-start"], RUNNING, STOPPED, expected.start(0), 0,
             {GUIDE: "RUNNING", TAVREL: "STOPPED"}, {GUIDE: [], TAVREL: []}),
        case("guide not installed", ["-start"], GONE, STOPPED, expected.start(0), 0,
             {GUIDE: None, TAVREL: "STOPPED"}, {TAVREL: []}),
    ],
    "stop": [
        case("both running: Tavrel first", ["-stop"], RUNNING, RUNNING, expected.stop(1, 1), 0,
             {GUIDE: "STOPPED", TAVREL: "STOPPED"}, {GUIDE: STOPPING, TAVREL: STOPPING}, [TAVREL, GUIDE]),
        case("slow Tavrel still asked before the guide", ["-STOP", "ignored"], RUNNING, RUNNING_SLOWSTOP,
             expected.stop(1, 1), 0, {GUIDE: "STOPPED", TAVREL: "STOPPED"}, {GUIDE: STOPPING, TAVREL: STOPPING},
             [TAVREL, GUIDE]),
        case("both stopped", ["-stop"], STOPPED, STOPPED, expected.stop(0, 0), 0,
             {GUIDE: "STOPPED", TAVREL: "STOPPED"}, {GUIDE: [], TAVREL: []}),
        case("Tavrel refuses, guide stops", ["-stop"], RUNNING, RUNNING_NOSTOP, expected.stop(0, 1), 0,
             {GUIDE: "STOPPED", TAVREL: "RUNNING"}, {GUIDE: STOPPING, TAVREL: []}),
        case("Tavrel not installed", ["-stop"], RUNNING, GONE, expected.stop(0, 1), 0,
             {GUIDE: "STOPPED", TAVREL: None}, {GUIDE: STOPPING}),
        case("neither installed", ["-stop"], GONE, GONE, expected.stop(0, 0), 0, {GUIDE: None, TAVREL: None}, {}),
    ],
    "uninstall": [
        case("running guide removed, Tavrel left running", ["-u"], RUNNING, RUNNING, expected.uninstall(1), 0,
             {GUIDE: None, TAVREL: "RUNNING"}, {GUIDE: STOPPING, TAVREL: []}),
        case("stopped guide removed", ["-U"], STOPPED, STOPPED, expected.uninstall(1), 0,
             {GUIDE: None, TAVREL: "STOPPED"}, {GUIDE: [], TAVREL: []}),
        case("guide not installed", ["-u"], GONE, RUNNING, expected.uninstall(0), 0,
             {GUIDE: None, TAVREL: "RUNNING"}, {TAVREL: []}),
        # The first stop control leaves a slow guide running; Wine ends the
        # process of a service that gets a second one while it is still
        # running, so the guide is gone without logging its own clean stop.
        # Had it been sent one stop control only, it would log "stopped"
        # before it goes.
        case("slow guide gets a second stop control", ["-u"], RUNNING_SLOWSTOP, STOPPED, expected.uninstall(1), 0,
             {GUIDE: None, TAVREL: "STOPPED"}, {GUIDE: ["stop control received"], TAVREL: []}),
    ],
}


def expected_log(c, logged):
    """What is wrong with the log against the case's expectation, or []."""
    per_service, stop_order = {}, []
    for name, event in logged:
        per_service.setdefault(name, []).append(event)
        if event == "stop control received":
            stop_order.append(name)
    wrong = []
    for name, wanted in c["events"].items():
        if per_service.get(name, []) != wanted:
            wrong.append("%s logged %r, expected %r" % (name, per_service.get(name, []), wanted))
    unexpected = set(per_service) - set(c["events"])
    if unexpected:
        wrong.append("services not expected to log did: %r" % sorted(unexpected))
    if c["stop_order"] and stop_order != c["stop_order"]:
        wrong.append("stop controls reached %r, expected %r" % (stop_order, c["stop_order"]))
    return wrong


def run_case(prefix, services, stewmgr, c):
    services.arrange(c["setup"])
    services.clear_log()

    status, out, err = prefix.run(stewmgr, *c["args"])
    failures = []
    expected_out = expected.as_written(c["out"])
    if out != expected_out:
        failures.append("stdout\n  expected %r\n  got      %r" % (expected_out, out))
    if status != c["status"]:
        failures.append("exit status: expected %d, got %d" % (c["status"], status))
    if err:
        failures.append("stderr not empty: %r" % err)
    for name, wanted in c["after"].items():
        try:
            prefix.wait_state(name, wanted)
        except WineTimeout as timeout:
            failures.append(str(timeout))
    # The states have settled; a line still on its way gets a moment more.
    deadline = time.monotonic() + LOG_SECONDS
    wrong = expected_log(c, services.logged())
    while wrong and time.monotonic() < deadline:
        time.sleep(0.1)
        wrong = expected_log(c, services.logged())
    return failures + wrong


def check_stop_outputs(outputs):
    """What is wrong with the outputs of racing '-stop' runs: each must be
    four whole CR LF lines in order with status 0 and nothing on stderr,
    and no more than one may report each service stopped."""
    failures = []
    stopped = {GUIDE: 0, TAVREL: 0}
    for index, (status, out, err) in enumerate(outputs):
        lines = out.decode("latin-1").split("\r\n")
        where = "run %d" % (index + 1)
        if len(lines) != 5 or lines[4] != "":
            failures.append("%s: not four CR LF lines: %r" % (where, out))
            continue
        for name, key, trying, outcome in ((TAVREL, "tavrel", lines[0], lines[1]),
                                           (GUIDE, "guide", lines[2], lines[3])):
            if trying + "\n" != expected.TEXTS["stop_%s_trying" % key]:
                failures.append("%s: expected the progress line for %s, got %r" % (where, name, trying))
            if outcome + "\n" == expected.TEXTS["stop_%s_ok" % key]:
                stopped[name] += 1
            elif outcome + "\n" != expected.TEXTS["stop_%s_failed" % key]:
                failures.append("%s: expected an outcome line for %s, got %r" % (where, name, outcome))
        if status != 0:
            failures.append("%s: exit status %d" % (where, status))
        if err:
            failures.append("%s: stderr not empty: %r" % (where, err))
    for name, count in stopped.items():
        if count > 1:
            failures.append("%d runs report %s stopped" % (count, name))
    return failures


PARALLEL_RUNS = 8
PARALLEL_ROUNDS = 3


def parallel_stops(prefix, services, args):
    """Eight 'stewmgr -stop' at once against two running services.  Under
    racing stops Wine's state can be stale, so only what the runs printed
    is asserted, and each round starts from a fresh server."""
    results = []
    for round_ in range(PARALLEL_ROUNDS):
        prefix.boot()
        services.arrange({GUIDE: RUNNING, TAVREL: RUNNING})
        runs = [prefix.spawn(args.stewmgr, "-stop") for _ in range(PARALLEL_RUNS)]
        failures = []
        outputs = []
        for process in runs:
            try:
                outputs.append(finish(process, 120))
            except WineTimeout as timeout:
                failures.append(str(timeout))
        results.append(("round %d of %d runs" % (round_ + 1, PARALLEL_RUNS), failures + check_stop_outputs(outputs)))
    prefix.boot()
    return results


def console_writes(prefix, services, args):
    """On a console each message reaches it as soon as it is printed, by one
    write: the six usage lines are six WriteConsoleW calls (counted in
    Wine's relay trace, from the moment the program's own code runs)."""
    directory = os.path.dirname(prefix.path)
    trace = os.path.join(directory, "console-relay.log")
    command = "WINEDEBUG=+relay %s %s -help 2>%s" % (shlex.quote(prefix.wine), shlex.quote(args.stewmgr),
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
    return [("stewmgr -help on a console", failures)]


def batch_example(prefix, services, args):
    """The batch file that the release's README.txt shows, run by Wine's cmd
    against a failing and a succeeding stop: it shows stewmgr's lines and
    ends 1 when a line begins with "Failed to", else 0."""
    with open(args.readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("    @echo off")
    end = start
    while end < len(lines) and lines[end].startswith("    "):
        end += 1
    directory = os.path.dirname(os.path.abspath(args.stewmgr))
    script = os.path.join(os.path.dirname(prefix.path), "example.cmd")
    with open(script, "w", newline="\r\n") as f:
        f.write("\n".join(line[4:] for line in lines[start:end]) + "\n")
    results = []
    for label, setup, output, status in (
            ("a stop that fails", {GUIDE: GONE, TAVREL: GONE}, expected.stop(0, 0)
             + "Not every service could be stopped.\n", 1),
            ("a stop that succeeds", {GUIDE: RUNNING, TAVREL: RUNNING}, expected.stop(1, 1), 0)):
        services.arrange(setup)
        got_status, out, err = prefix.run("cmd", "/c", windows_path(script), cwd=directory)
        failures = []
        if out != expected.as_written(output):
            failures.append("stdout\n  expected %r\n  got      %r" % (expected.as_written(output), out))
        if got_status != status:
            failures.append("exit status: expected %d, got %d" % (status, got_status))
        results.append(("README.txt's batch file after %s" % label, failures))
    os.remove(script)
    return results


SPECIAL_GROUPS = {"parallel": parallel_stops, "console": console_writes, "batch": batch_example}


def short(argument):
    """An argument as a label shows it: long ones cut down."""
    return repr(argument) if len(argument) <= 40 else "%r...(%d bytes)" % (argument[:20], len(argument))


def run_group(args, prefix):
    if not prefix.server_running():
        print("no wineserver for %s: run 'setup' first" % prefix.path)
        return 1
    log = os.path.join(os.path.dirname(prefix.path), "e2e-%s.log" % args.group)
    services = DemoServices(prefix, args.demo, log)
    if args.group in SPECIAL_GROUPS:
        results = SPECIAL_GROUPS[args.group](prefix, services, args)
    else:
        results = []
        for c in GROUPS[args.group]:
            label = "stewmgr %s (%s)" % (" ".join(short(a) for a in c["args"]), c["name"])
            try:
                results.append((label, run_case(prefix, services, args.stewmgr, c)))
            except WineTimeout as error:  # a setup that could not be made is a failure too
                results.append((label, ["error: %s" % error]))
    failed = 0
    for label, failures in results:
        print("%s %s: %s" % ("FAIL" if failures else "ok  ", args.group, label))
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    services.arrange({GUIDE: GONE, TAVREL: GONE})
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make and use")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--stewmgr", help="stewmgr.exe")
    parser.add_argument("--demo", help="demo_service.exe")
    parser.add_argument("--readme", help="the release's README.txt (its batch file example)")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("setup")
    sub.add_parser("cleanup")
    group = sub.add_parser("run")
    group.add_argument("group", choices=sorted(list(GROUPS) + list(SPECIAL_GROUPS)))
    args = parser.parse_args()

    prefix = WinePrefix(args.prefix, args.wine)
    if args.command == "setup":
        prefix.remove()  # whatever an interrupted run left behind
        prefix.boot()
        return 0
    if args.command == "cleanup":
        prefix.remove()
        return 0
    return run_group(args, prefix)


if __name__ == "__main__":
    sys.exit(main())
