"""Benchmark, run by hand: stewmgr.exe under a warm Wine prefix.

  bench/run [--runs N]

Side by side, with hyperfine, the median wall time of
  stewmgr.exe -help, -start and -stop   against the floor (bench/floor.c),
  stewmgr.exe -start                    against Wine's own 'sc start',
and the size of stewmgr.exe against the floor's, as ratios.  Targets: at
most 1.05 times the floor on each path, a size at most 1.30 times the
floor's; the ratio to 'sc start' is reported beside the floor's own (the
floor sets how far ahead of it stewmgr can be).  Before each timed -start
the guide is stopped again, before each -stop both services are started
again.  The runs are taken in rounds, alternating the order of the commands, so that
the drift of Wine's process start over a run falls on both sides alike.
The floor is the CMake target 'floor' of the tools build (the exe's own
flags); build/bench/ holds the prefix and hyperfine's JSON.

Process start under Wine dominates every path and varies a lot from run
to run (single runs of one command from about 25 ms to over 300 ms on
the development VM, the medians of whole benchmark runs by up to 20 per
cent): read the time ratios as "equal to the floor within the noise", not
as measurements to 5 per cent, and run it on an idle machine, more than
once.
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys
import time

from stewtools import demo
from stewtools.names import GUIDE, SERVICES, TAVREL
from stewtools.wine import WineError, WinePrefix, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WORK = os.path.join(ROOT, "build", "bench")
BUILD = os.path.join(ROOT, "build", "tools")
STEWMGR = os.path.join(BUILD, "stewmgr.exe")
DEMO = os.path.join(BUILD, "demo_service.exe")
FLOOR = os.path.join(BUILD, "bench", "floor.exe")
TARGETS = {"floor": 1.05, "size": 1.30}
ROUNDS = 6
BUILD_SECONDS = 1800
HYPERFINE_SECONDS = 3600


def build():
    run(["cmake", "--preset", "tools"], BUILD_SECONDS, cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    run(
        ["cmake", "--build", "--preset", "tools", "--target", "stewmgr", "demo_service", "floor"],
        BUILD_SECONDS,
        cwd=ROOT,
        check=True,
        stdout=subprocess.DEVNULL,
    )
    os.makedirs(WORK, exist_ok=True)


def prepare_command(state):
    """A hyperfine --prepare command that brings the services to a state."""
    return "%s %s --prepare %s" % (shlex.quote(sys.executable), shlex.quote(os.path.abspath(__file__)), state)


def prepare(prefix, state):
    if state == "guide-stopped":
        prefix.stop(GUIDE)
    elif state == "both-running":
        for name in (TAVREL, GUIDE):
            prefix.start(name)


def hyperfine(name, commands, runs, prepare_state=None):
    """Median and fastest wall time of each command, in seconds, by its
    label.  Wine's process start drifts over a run, so the runs are split
    into rounds with the commands in alternating order, and the times of
    all rounds pooled."""
    times = {label: [] for label, _ in commands}
    for round_ in range(ROUNDS):
        out = os.path.join(WORK, "%s-%d.json" % (name, round_))
        # -help exits 1 by design: exit statuses are not failures here.
        args = [
            "hyperfine",
            "-N",
            "--style",
            "basic",
            "--warmup",
            "1",
            "--ignore-failure",
            "--runs",
            str(max(1, runs // ROUNDS)),
            "--export-json",
            out,
        ]
        if prepare_state:
            args += ["--prepare", prepare_command(prepare_state)]
        for label, command in commands if round_ % 2 == 0 else commands[::-1]:
            args += ["--command-name", label, command]
        run(args, HYPERFINE_SECONDS, check=True, stdout=sys.stderr)
        with open(out) as f:
            results = json.load(f)["results"]
        for result in results:
            times[result["command"]] += result["times"]
    return {label: (statistics.median(values), min(values)) for label, values in times.items()}


def measure(prefix, runs):
    """hyperfine's times of every command, by its label."""

    def wine(exe, *words):
        return shlex.join(prefix.command(exe, *words))

    times = hyperfine(
        "help", [("stewmgr -help", wine(STEWMGR, "-help")), ("floor -help", wine(FLOOR, "-help"))], runs * 2
    )
    times.update(
        hyperfine(
            "start",
            [
                ("stewmgr -start", wine(STEWMGR, "-start")),
                ("floor -start", wine(FLOOR, "-start")),
                ("sc start", wine("sc", "start", GUIDE)),
            ],
            runs,
            "guide-stopped",
        )
    )
    times.update(
        hyperfine(
            "stop",
            [("stewmgr -stop", wine(STEWMGR, "-stop")), ("floor -stop", wine(FLOOR, "-stop"))],
            runs,
            "both-running",
        )
    )
    return times


# The table's rows: the path, what it is measured against (as shown), and
# the labels of the two commands compared.
ROWS = [
    ("-help", "floor", "stewmgr -help", "floor -help"),
    ("-start", "floor", "stewmgr -start", "floor -start"),
    ("-start", "Wine's `sc start`", "stewmgr -start", "sc start"),
    ("-stop", "floor", "stewmgr -stop", "floor -stop"),
]


def report(times, runs):
    """The block HACKING.md holds, ready to paste, and whether a ratio is
    over its target.  The target is on the ratio of medians; the ratio of
    the fastest runs is shown beside it, as the figure least moved by the
    machine's noise."""
    # How far ahead of 'sc start' the least program is: the bound for ours.
    floor_to_sc = times["floor -start"][0] / times["sc start"][0]
    lines = ["| path | against | ratio of medians | target | ratio of fastest runs |", "|---|---|---|---|---|"]
    over = False
    for path, against, ours, theirs in ROWS:
        ratio = times[ours][0] / times[theirs][0]
        if against == "floor":
            target = "at most %.2f" % TARGETS["floor"]
            over = over or ratio > TARGETS["floor"]
        else:
            target = "clearly below 1 (the floor's own: %.2f)" % floor_to_sc
        lines.append(
            "| `%s` | %s | %.2f | %s | %.2f |" % (path, against, ratio, target, times[ours][1] / times[theirs][1])
        )
    ours, theirs = os.path.getsize(STEWMGR), os.path.getsize(FLOOR)
    over = over or ours / theirs > TARGETS["size"]
    lines.append(
        "| exe size | floor | %.2f (%s against %s bytes) | at most %.2f | |"
        % (ours / theirs, format(ours, ","), format(theirs, ","), TARGETS["size"])
    )
    lines += [
        "",
        "Measured %s with `bench/run --runs %d`: %d runs of `-help`, %d of each other path, in %d rounds of "
        "alternating order." % (time.strftime("%Y-%m-%d"), runs, runs * 2, runs, ROUNDS),
    ]
    return "\n".join(lines), over


def main():
    parser = argparse.ArgumentParser(
        prog="bench/run", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--runs", type=int, default=60)
    parser.add_argument("--prepare", help=argparse.SUPPRESS)
    args = parser.parse_args()
    prefix = WinePrefix(os.path.join(WORK, "prefix"))
    if args.prepare:
        prepare(prefix, args.prepare)
        return 0

    prefix.check_layout()  # before a build that would be for nothing
    build()
    if not prefix.server_running():
        prefix.boot()
    demo.register_stopped(prefix, DEMO, os.path.join(WORK, "services.log"), SERVICES)
    os.environ.update(prefix.env)
    os.environ.pop("DISPLAY", None)
    block, over = report(measure(prefix, args.runs), args.runs)
    print(block)
    if over:
        print("\nover a target", file=sys.stderr)
    prefix.shutdown()
    return 1 if over else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WineError as error:
        sys.exit("bench: %s" % error)  # what Wine said, in one line
