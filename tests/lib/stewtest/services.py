"""The tests' demo service (tests/e2e/demo_service.cpp) registered in a
Wine prefix under the names of stewmgr's two services, for tools/sandbox
and the benchmark (the end-to-end cases arrange theirs themselves, in
stewmgr_e2e.exe).

A setup is (state, mode): state "RUNNING" or "STOPPED", mode "normal",
"nostop" (refuses the stop control), "slowstop" (goes on running for a
while after it) or "hang" (its stop handler hangs); None is a service that
is not installed.
"""
import os

from stewtest.wine import windows_path

RUNNING = ("RUNNING", "normal")
STOPPED = ("STOPPED", "normal")
GONE = None


def demo_service_command(demo, log, mode):
    """The command line that registers the demo service: its exe, the log
    it appends to, its mode."""
    return '"%s" "%s" %s' % (windows_path(demo), windows_path(log), mode)


class DemoServices:
    """Services of one prefix, registered as demo services that log to one
    file.  Each line of the log is '<service name>: <event>'."""

    def __init__(self, prefix, demo, log):
        self.prefix = prefix
        self.demo = demo
        self.log = log
        self.modes = {}  # service -> the mode it was registered with here

    def stop(self, name):
        if self.modes.get(name) in ("nostop", "hang") and self.prefix.state(name) == "RUNNING":
            # It refuses the stop control; its quit file ends it.
            quit_file = "%s.%s.quit" % (self.log, name)
            with open(quit_file, "w"):
                pass
            try:
                self.prefix.wait_state(name, "STOPPED")
            finally:
                os.remove(quit_file)
        self.prefix.stop(name)

    def arrange(self, setups):
        """Brings each named service to its setup, registering it anew when
        it is missing or registered in another mode."""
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
            if state == "RUNNING":
                p.start(name)
            else:
                p.wait_state(name, state)

    def clear_log(self):
        with open(self.log, "w"):
            pass

    def logged(self):
        """The log so far, as (service name, event) in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="latin-1") as f:
            return [tuple(line.split(": ", 1)) for line in f.read().splitlines()]
