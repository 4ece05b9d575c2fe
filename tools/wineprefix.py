"""A private Wine prefix with a persistent wineserver, and its services.

Used by the end-to-end tests and by tools/sandbox.  Every Wine command runs
with the prefix's own environment; background processes get /dev/null for
stdin, stdout and stderr, so that no captured pipe is held open by them.
"""
import os
import re
import shutil
import subprocess
import time

DEVNULL = subprocess.DEVNULL


def windows_path(path):
    """The path as Wine's programs see it (drive Z: is the Unix root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def demo_service_command(demo, log, mode):
    """The command line that registers the tests' demo service (see
    tests/e2e/demo_service.cpp): its exe, the log it appends to, its mode."""
    return '"%s" "%s" %s' % (windows_path(demo), windows_path(log), mode)


class WinePrefix:
    def __init__(self, path, wine="wine"):
        self.path = os.path.abspath(path)
        self.wine = wine
        self.env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.env.update({
            "WINEPREFIX": self.path,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
        })
        self.wineserver = shutil.which("wineserver") or "wineserver"

    # ---- the prefix and its server ----

    def exists(self):
        return os.path.isfile(os.path.join(self.path, "system.reg"))

    def server_running(self):
        """Whether a wineserver is up for this prefix: one whose environment
        names it."""
        wanted = b"WINEPREFIX=" + os.fsencode(self.path)
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if not os.path.basename(os.readlink("/proc/%s/exe" % pid)).startswith("wineserver"):
                    continue
                with open("/proc/%s/environ" % pid, "rb") as environ:
                    if wanted in environ.read().split(b"\0"):
                        return True
            except OSError:
                continue
        return False

    def _quiet(self, args, check=True):
        return subprocess.run(args, env=self.env, stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL, check=check)

    def boot(self):
        """Makes the prefix if needed and leaves a persistent server with a
        single services.exe running in it."""
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if not self.exists():
            self._quiet([self.wine, "wineboot", "-i"])
        # A server that is not persistent lets started services die as soon
        # as no program is left running; -p only takes effect on a new one.
        self.shutdown()
        self._quiet([self.wineserver, "-p"])
        self._quiet([self.wine, "wineboot"])

    def shutdown(self):
        self._quiet([self.wineserver, "-k"], check=False)
        self._quiet([self.wineserver, "-w"], check=False)

    def remove(self):
        self.shutdown()
        shutil.rmtree(self.path, ignore_errors=True)

    # ---- programs ----

    def run(self, program, *args, timeout=120):
        """Runs a Windows program; returns (status, stdout bytes, stderr bytes)."""
        done = subprocess.run([self.wine, program, *args], env=self.env, stdin=DEVNULL, capture_output=True,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def spawn(self, program, *args):
        """Starts a Windows program with its stdout and stderr on pipes."""
        return subprocess.Popen([self.wine, program, *args], env=self.env, stdin=DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def sc(self, *args):
        status, out, _ = self.run("sc", *args)
        return status, out.decode("latin-1")

    # ---- services ----
    # Wine's sc prints nothing on an error: every effect is checked through
    # 'sc query'.

    def state(self, name):
        """'RUNNING', 'STOPPED', 'STOP_PENDING', ... or None when the service
        does not exist."""
        status, out = self.sc("query", name)
        if status != 0:
            return None
        found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
        return found.group(1) if found else None

    def wait_state(self, name, wanted, limit=30.0):
        """Polls until the service is in the wanted state (None: gone);
        returns the last state seen."""
        deadline = time.monotonic() + limit
        while True:
            current = self.state(name)
            if current == wanted or time.monotonic() > deadline:
                return current
            time.sleep(0.1)

    def create(self, name, command_line, limit=30.0):
        """Registers a service (demand start).  Right after a deletion the
        manager still refuses the name for a moment, so this retries."""
        deadline = time.monotonic() + limit
        while True:
            self.sc("create", name, "binPath=", command_line)
            if self.state(name) is not None:
                return
            if time.monotonic() > deadline:
                raise RuntimeError("could not create service %r" % name)
            time.sleep(0.2)

    def stop(self, name):
        """Stops a service if it runs and waits for it; a second stop control
        ends the process of one that is slow to stop.  Returns the last
        state seen."""
        state = self.state(name)
        if state in (None, "STOPPED"):
            return state
        self.sc("stop", name)
        if self.wait_state(name, "STOPPED", 10.0) == "STOPPED":
            return "STOPPED"
        self.sc("stop", name)
        return self.wait_state(name, "STOPPED", 10.0)

    def delete(self, name):
        if self.state(name) is None:
            return
        self.stop(name)
        self.sc("delete", name)
        self.wait_state(name, None)
