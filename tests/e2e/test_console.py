"""What only Wine can show of stewmgr on a console (e2e.py console): each
line of '-help' and '-stop' on a pseudo-terminal reaches it by one write,
as soon as it is printed."""
import itertools
import os
import shlex
import subprocess

from stewtest.e2e_checks import PrefixCase
from stewtools.wine import run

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
        done = run(
            ["script", "-qec", command, "/dev/null"], 120, env=prefix.env, stdin=subprocess.DEVNULL, capture_output=True
        )
        with open(trace, encoding="latin-1") as f:
            started = list(itertools.dropwhile(lambda line: "msvcrt.__wgetmainargs" not in line, f))
        os.remove(trace)
        writes = sum(1 for line in started if ":Call KERNEL32.WriteConsoleW(" in line)
        if not started:
            failures.append("%s: no call of msvcrt.__wgetmainargs in the trace: not the runtime's start-up" % argument)
        if writes != lines:
            failures.append("%s: %d console writes for its %d lines, expected %d" % (argument, writes, lines, lines))
        if done.returncode != expected_status:
            failures.append(
                "%s: exit status %d under a pseudo-terminal, expected %d" % (argument, done.returncode, expected_status)
            )
    return failures


class Console(PrefixCase):
    def test_console(self):
        # stewmgr -help on a console
        self.assertEqual(console_writes(self.prefix, self.options.stewmgr), [])
