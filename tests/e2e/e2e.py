#!/usr/bin/env python3
"""End-to-end tests: the real stewmgr.exe against Wine's service manager.

  e2e.py OPTIONS setup          make the prefix, start a persistent server
  e2e.py OPTIONS cleanup        end the server, remove the prefix
  e2e.py OPTIONS run GROUP      run one group of cases (see GROUPS)

Each case puts the two services in a known state (registered as the demo
service in some mode, running or stopped, or not installed), runs
stewmgr.exe once, and checks separately: stdout byte for byte, the exit
status, that stderr is empty, the services' states afterwards through
'sc query', and what each service logged.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from wineprefix import WinePrefix, demo_service_command  # noqa: E402

GUIDE = "Velorin ORVA Program Guide"
TAVREL = "Velorin Tavrel"
SLOW_STOP_SECONDS = 4  # the demo service's slowstop delay

USAGE = ("Velorin ORVA Program Guide  Services Usage\n"
         "  Start     <stewmgr -start> \n"
         "  Stop      <stewmgr -stop> \n"
         "  Uninstall <stewmgr -u>    \n"
         "  Install   <velorins -i> (** only velorins.exe can Install Velorin  Services) \n"
         "  For Help  <stewmgr -help>\n")


def stop_lines(tavrel_ok, guide_ok):
    return ("Trying to stop Velorin Tavrel \n"
            + ("Successfully stopped Velorin Tavrel \n" if tavrel_ok else "Failed to stop Velorin Tavrel \n")
            + "Trying to stop Velorin ORVA Program Guide \n"
            + ("Successfully stopped Velorin ORVA Program Guide \n" if guide_ok
               else "Failed to stop Velorin ORVA Program Guide \n"))


START_OK = "Trying to start Velorin ORVA Program Guide \nSuccessfully started Velorin ORVA Program Guide \n"
START_FAILED = "Trying to start Velorin ORVA Program Guide \nFailed to start Velorin ORVA Program Guide \n"
UNINSTALL_OK = "Trying to stop Velorin ORVA Program Guide \nSuccessfully UnInstalled Velorin ORVA Program Guide \n"
UNINSTALL_FAILED = "Trying to stop Velorin ORVA Program Guide \nFailed to UnInstall Velorin ORVA Program Guide \n"

# Service setups: (state, mode) or None for not installed.
RUNNING = ("RUNNING", "normal")
STOPPED = ("STOPPED", "normal")
RUNNING_NOSTOP = ("RUNNING", "nostop")
RUNNING_SLOWSTOP = ("RUNNING", "slowstop")
GONE = None

STOPPING = ["stop control received", "stopped"]


def case(name, args, guide, tavrel, out, status, after, events, stop_order=None, settle=0):
    """after: each service's state afterwards (None: not installed).
    events: what each service logged during the run, in order.
    stop_order: the services in the order their stop controls reached them.
    settle: seconds to wait before reading the log, for late events."""
    return dict(name=name, args=args, setup={GUIDE: guide, TAVREL: tavrel}, out=out, status=status,
                after=after, events=events, stop_order=stop_order or [], settle=settle)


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
    ],
    "start": [
        case("stopped guide starts, Tavrel untouched", ["-Start"], STOPPED, STOPPED, START_OK, 0,
             {GUIDE: "RUNNING", TAVREL: "STOPPED"}, {GUIDE: ["running"], TAVREL: []}),
        case("running guide", ["-start"], RUNNING, STOPPED, START_FAILED, 0,
             {GUIDE: "RUNNING", TAVREL: "STOPPED"}, {GUIDE: [], TAVREL: []}),
        case("guide not installed", ["-start"], GONE, STOPPED, START_FAILED, 0,
             {GUIDE: None, TAVREL: "STOPPED"}, {TAVREL: []}),
    ],
    "stop": [
        case("both running: Tavrel first", ["-stop"], RUNNING, RUNNING, stop_lines(1, 1), 0,
             {GUIDE: "STOPPED", TAVREL: "STOPPED"}, {GUIDE: STOPPING, TAVREL: STOPPING}, [TAVREL, GUIDE]),
        case("slow Tavrel still asked before the guide", ["-STOP", "ignored"], RUNNING, RUNNING_SLOWSTOP,
             stop_lines(1, 1), 0, {GUIDE: "STOPPED", TAVREL: "STOPPED"}, {GUIDE: STOPPING, TAVREL: STOPPING},
             [TAVREL, GUIDE]),
        case("both stopped", ["-stop"], STOPPED, STOPPED, stop_lines(0, 0), 0,
             {GUIDE: "STOPPED", TAVREL: "STOPPED"}, {GUIDE: [], TAVREL: []}),
        case("Tavrel refuses, guide stops", ["-stop"], RUNNING, RUNNING_NOSTOP, stop_lines(0, 1), 0,
             {GUIDE: "STOPPED", TAVREL: "RUNNING"}, {GUIDE: STOPPING, TAVREL: []}),
        case("Tavrel not installed", ["-stop"], RUNNING, GONE, stop_lines(0, 1), 0,
             {GUIDE: "STOPPED", TAVREL: None}, {GUIDE: STOPPING}),
        case("neither installed", ["-stop"], GONE, GONE, stop_lines(0, 0), 0, {GUIDE: None, TAVREL: None}, {}),
    ],
    "uninstall": [
        case("running guide removed, Tavrel left running", ["-u"], RUNNING, RUNNING, UNINSTALL_OK, 0,
             {GUIDE: None, TAVREL: "RUNNING"}, {GUIDE: STOPPING, TAVREL: []}),
        case("stopped guide removed", ["-U"], STOPPED, STOPPED, UNINSTALL_OK, 0,
             {GUIDE: None, TAVREL: "STOPPED"}, {GUIDE: [], TAVREL: []}),
        case("guide not installed", ["-u"], GONE, RUNNING, UNINSTALL_FAILED, 0,
             {GUIDE: None, TAVREL: "RUNNING"}, {TAVREL: []}),
        # The first stop control puts a slow guide in STOP_PENDING; Wine ends
        # the process of a service that gets a second one while it is still
        # running, so the guide never logs its own clean stop.
        case("slow guide gets a second stop control", ["-u"], RUNNING_SLOWSTOP, STOPPED, UNINSTALL_OK, 0,
             {GUIDE: None, TAVREL: "STOPPED"}, {GUIDE: ["stop control received"], TAVREL: []},
             settle=SLOW_STOP_SECONDS + 1),
    ],
}


PARALLEL_RUNS = 8
PARALLEL_ROUNDS = 3


def parallel_stops(prefix, services, stewmgr):
    """Eight 'stewmgr -stop' at once against two running services: each
    prints a whole sequence of four lines in order and exits 0, and no more
    than one run reports each service stopped.  Under racing stops Wine's
    state can be stale, so only what the runs printed is asserted, and each
    round starts from a fresh server."""
    results = []
    for round_ in range(PARALLEL_ROUNDS):
        prefix.boot()
        services.arrange({GUIDE: RUNNING, TAVREL: RUNNING})
        runs = [prefix.spawn(stewmgr, "-stop") for _ in range(PARALLEL_RUNS)]
        outputs = [(run.communicate(timeout=120), run.returncode) for run in runs]
        failures = []
        stopped = {GUIDE: 0, TAVREL: 0}
        for index, ((out, err), status) in enumerate(outputs):
            lines = out.decode("latin-1").split("\r\n")
            where = "run %d" % (index + 1)
            if len(lines) != 5 or lines[4] != "":
                failures.append("%s: not four CR LF lines: %r" % (where, out))
                continue
            for name, trying, outcome in ((TAVREL, lines[0], lines[1]), (GUIDE, lines[2], lines[3])):
                if trying != "Trying to stop %s " % name:
                    failures.append("%s: expected the progress line for %s, got %r" % (where, name, trying))
                if outcome == "Successfully stopped %s " % name:
                    stopped[name] += 1
                elif outcome != "Failed to stop %s " % name:
                    failures.append("%s: expected an outcome line for %s, got %r" % (where, name, outcome))
            if status != 0:
                failures.append("%s: exit status %d" % (where, status))
            if err:
                failures.append("%s: stderr not empty: %r" % (where, err))
        for name, count in stopped.items():
            if count > 1:
                failures.append("%d runs report %s stopped" % (count, name))
        results.append(("round %d of %d runs" % (round_ + 1, PARALLEL_RUNS), failures))
    prefix.boot()
    return results


class Services:
    """The two services of one group, registered as demo services that log
    to one file."""

    def __init__(self, prefix, demo, log):
        self.prefix = prefix
        self.demo = demo
        self.log = log
        self.modes = {}  # service -> mode it is registered with, this group

    def stop(self, name):
        if self.modes.get(name) == "nostop" and self.prefix.state(name) == "RUNNING":
            # It refuses the stop control; its quit file ends it.
            quit_file = "%s.%s.quit" % (self.log, name)
            open(quit_file, "w").close()
            self.prefix.wait_state(name, "STOPPED")
            os.remove(quit_file)
        self.prefix.stop(name)

    def arrange(self, setups):
        """Brings each service to its setup (state, mode), or removes it."""
        p = self.prefix
        for name, setup in setups.items():
            if setup is None or self.modes.get(name) != setup[1] or p.state(name) is None:
                self.stop(name)
                p.delete(name)
                self.modes.pop(name, None)
            elif setup[0] == "STOPPED":
                self.stop(name)
            if setup is None:
                continue
            state, mode = setup
            if name not in self.modes:
                p.create(name, demo_service_command(self.demo, self.log, mode))
                self.modes[name] = mode
            if state == "RUNNING" and p.state(name) != "RUNNING":
                p.sc("start", name)
            got = p.wait_state(name, state)
            if got != state:
                raise RuntimeError("could not bring %r to %s (it is %s)" % (name, state, got))

    def events(self):
        """Each service's logged events, and the order of the stop controls."""
        per_service, stop_order = {}, []
        with open(self.log, encoding="latin-1") as f:
            for line in f.read().splitlines():
                name, _, event = line.partition(": ")
                per_service.setdefault(name, []).append(event)
                if event == "stop control received":
                    stop_order.append(name)
        return per_service, stop_order


def short(argument):
    """An argument as a label shows it: long ones cut down."""
    return repr(argument) if len(argument) <= 40 else "%r...(%d bytes)" % (argument[:20], len(argument))


def run_case(prefix, services, stewmgr, c):
    services.arrange(c["setup"])
    open(services.log, "w").close()

    status, out, err = prefix.run(stewmgr, *c["args"])
    failures = []
    expected_out = c["out"].replace("\n", "\r\n").encode("latin-1")
    if out != expected_out:
        failures.append("stdout\n  expected %r\n  got      %r" % (expected_out, out))
    if status != c["status"]:
        failures.append("exit status: expected %d, got %d" % (c["status"], status))
    if err:
        failures.append("stderr not empty: %r" % err)
    for name, wanted in c["after"].items():
        got = prefix.wait_state(name, wanted)
        if got != wanted:
            failures.append("%s: expected state %s, got %s" % (name, wanted, got))
    if c["settle"]:
        time.sleep(c["settle"])
    per_service, stop_order = services.events()
    for name, wanted in c["events"].items():
        if per_service.get(name, []) != wanted:
            failures.append("%s logged %r, expected %r" % (name, per_service.get(name, []), wanted))
    unexpected = set(per_service) - set(c["events"])
    if unexpected:
        failures.append("services not expected to log did: %r" % sorted(unexpected))
    if c["stop_order"] and stop_order != c["stop_order"]:
        failures.append("stop controls reached %r, expected %r" % (stop_order, c["stop_order"]))
    return failures


SPECIAL_GROUPS = {"parallel": parallel_stops}


def run_group(args, prefix):
    if not prefix.server_running():
        print("no wineserver for %s: run 'setup' first" % prefix.path)
        return 1
    log = os.path.join(os.path.dirname(prefix.path), "e2e-%s.log" % args.group)
    services = Services(prefix, args.demo, log)
    if args.group in SPECIAL_GROUPS:
        results = SPECIAL_GROUPS[args.group](prefix, services, args.stewmgr)
    else:
        results = []
        for c in GROUPS[args.group]:
            label = "stewmgr %s (%s)" % (" ".join(short(a) for a in c["args"]), c["name"])
            try:
                results.append((label, run_case(prefix, services, args.stewmgr, c)))
            except Exception as error:  # a setup that could not be made is a failure too
                results.append((label, ["error: %s" % error]))
    failed = 0
    for label, failures in results:
        print("%s %s: %s" % ("FAIL" if failures else "ok  ", args.group, label))
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    services.arrange({GUIDE: None, TAVREL: None})
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make and use")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--stewmgr", help="stewmgr.exe")
    parser.add_argument("--demo", help="demo_service.exe")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("setup")
    sub.add_parser("cleanup")
    run = sub.add_parser("run")
    run.add_argument("group", choices=sorted(list(GROUPS) + list(SPECIAL_GROUPS)))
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
