"""A private Wine prefix with a persistent wineserver: WinePrefix, which
tools/sandbox, the benchmark and the end-to-end harness use.

It composes four parts, each of which a reader can take alone:
  stewtools.wine_run       Wine's commands: the prefix's environment, time
                           limits, the fixed memory layout, setup steps,
                           Windows programs and Wine's sc
  stewtools.wine_procs     which processes are the prefix's (its path, this
                           user, the same root and mount namespace)
  stewtools.wine_server    the server: boot, hold, shutdown, and the
                           watcher that ends it with the run that made it
  stewtools.wine_services  the services, through sc
The names the callers import (the errors, run, windows_path, the limits)
are here too.
"""
import os
import shutil

from stewtools import wine_server, wine_services
from stewtools.wine_procs import is_server, is_wine, prefix_pids
from stewtools.wine_run import (
    BOOT_SECONDS,
    COMMAND_SECONDS,
    ServerGone,
    WineError,
    WineTimeout,
    fixed_layout,
    prefix_env,
    run,
    run_program,
    sc,
    windows_path,
)
from stewtools.wine_server import GONE_SECONDS

__all__ = [
    "BOOT_SECONDS",
    "COMMAND_SECONDS",
    "GONE_SECONDS",
    "ServerGone",
    "WineError",
    "WinePrefix",
    "WineTimeout",
    "run",
    "windows_path",
]


class WinePrefix:
    def __init__(self, path, wine="wine", starter=None):
        """starter: a Windows program that starts the service it is given
        and prints the manager's error (Wine's sc prints none), or None.
        The first command() checks that this machine can run Wine as
        FIXED_LAYOUT says (check_layout): what runs no Wine program, such
        as ending the server or removing the prefix, works without."""
        self.path = os.path.abspath(path)
        self.layout = None  # FIXED_LAYOUT, once fixed_layout() has allowed it
        self.wine = wine
        self.starter = starter
        self.server = None  # (pid, start) of the server held (hold_server)
        self.env = prefix_env(self.path)
        self.wineserver = shutil.which("wineserver") or "wineserver"

    # ---- the prefix and its processes (stewtools.wine_procs) ----

    def exists(self):
        return os.path.isfile(os.path.join(self.path, "system.reg"))

    def pids(self, runs):
        """The Unix processes of this prefix for which runs(pid) is true."""
        return prefix_pids(self.path, runs)

    def servers(self):
        """The pids of this prefix's wineservers."""
        return self.pids(is_server)

    def wine_processes(self):
        """The prefix's Wine processes: its server and its programs."""
        return self.pids(is_wine)

    # ---- its server (stewtools.wine_server) ----

    def server_running(self):
        """Whether a wineserver is up for this prefix."""
        return bool(self.servers())

    def hold_server(self):
        """Takes the prefix's running server as the one its services live
        in; ServerGone if there is none."""
        self.server = wine_server.hold(self)

    def server_gone(self):
        """Whether the server held has ended since."""
        return wine_server.gone(self.server)

    def check_server(self):
        """Raises ServerGone if the server held has ended since."""
        if self.server_gone():
            raise ServerGone(
                "setup fault: the wineserver of %s (pid %d) has gone, and every service with it"
                % (self.path, self.server[0])
            )

    def boot(self, linger=None):
        """A persistent server (for good, or for linger seconds after the
        last program), held."""
        self.server = None
        self.server = wine_server.boot(self, linger)

    def shutdown(self):
        """Ends the server and waits until none of the prefix's processes
        is left."""
        self.server = None
        wine_server.shutdown(self)

    def _watcher_file(self):
        return self.path + ".watcher"

    def _watcher_lock(self):
        """An open file whose exclusive lock the caller then holds."""
        return wine_server.watcher_lock(self._watcher_file())

    def remove_lock(self):
        """Deletes the watcher's lock file, if it is one, once nobody holds
        it: only for a prefix that no other run shares."""
        wine_server.remove_lock(self._watcher_file())

    def end_when_gone(self, pid):
        """Leaves a watcher that ends this prefix's wineserver, and with it
        every service, once process pid has ended, however it ends.  The
        check of the watcher left and the new one's file are done under
        the lock at once: two runs that claim the prefix together cannot
        both have it."""
        with self._watcher_lock():
            self._end_watcher(pid)
            wine_server.start_watcher(self, self._watcher_file(), pid)

    def stop_watcher(self, run=None):
        """Ends this prefix's watcher, if one is left, without touching the
        server.  run, if given: the pid of the run asking; the watcher of
        another run that is still going is then left alone, and WineError
        raised."""
        with self._watcher_lock():
            self._end_watcher(run)

    def _end_watcher(self, run):
        wine_server.end_watcher(self, self._watcher_file(), run)

    def remove(self, run=None):
        """Ends the prefix's server and watcher and deletes it; with run,
        only if no other run that is still going uses it (stop_watcher).
        A path that is a symbolic link is refused, and nothing touched:
        neither the link nor what it points to is this prefix's to
        delete."""
        if os.path.islink(self.path):
            raise WineError(
                "%s is a symbolic link (to %s): a prefix is not removed through one; give the path it "
                "points to, or remove the link" % (self.path, os.readlink(self.path))
            )
        self.stop_watcher(run)
        self.shutdown()
        shutil.rmtree(self.path, ignore_errors=True)
        if os.path.lexists(self.path):
            raise WineError("%s: could not be removed (%s left in it)" % (self.path, os.listdir(self.path)[:5]))

    # ---- programs ----

    def check_layout(self):
        """FIXED_LAYOUT, checked on the first call (WineError if this
        machine cannot run Wine so)."""
        if self.layout is None:
            self.layout = fixed_layout()
        return self.layout

    def command(self, program, *args):
        """The command line that runs a Windows program in the prefix."""
        return [*self.check_layout(), self.wine, program, *args]

    def run_program(self, program, *args, timeout=COMMAND_SECONDS, cwd=None):
        """Runs a Windows program; returns (status, stdout bytes, stderr bytes)."""
        return run_program(self, program, *args, timeout=timeout, cwd=cwd)

    def sc(self, *args):
        """Runs Wine's sc; returns (status, stdout text)."""
        return sc(self, *args)

    # ---- services (stewtools.wine_services) ----

    def state(self, name):
        return wine_services.state(self, name)

    def poll_state(self, name, wanted, limit=30.0):
        return wine_services.poll_state(self, name, wanted, limit)

    def wait_state(self, name, wanted, limit=30.0):
        return wine_services.wait_state(self, name, wanted, limit)

    def create(self, name, command_line, limit=30.0):
        wine_services.create(self, name, command_line, limit)

    def start(self, name):
        wine_services.start(self, name)

    def stop(self, name):
        wine_services.stop(self, name)

    def delete(self, name):
        wine_services.delete(self, name)
