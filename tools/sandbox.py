"""Try stewmgr.exe against a real service manager: Wine's.

  tools/sandbox [--] ARGS...   run 'stewmgr.exe ARGS' in the sandbox, then
                               show both services' states
  tools/sandbox --reset        both services registered and stopped again
  tools/sandbox --shutdown     end the sandbox's wineserver (and with it the
                               services); the next run starts it again
  tools/sandbox --remove       shut down and delete the sandbox: the
                               prefix, services.log and the watcher's
                               lock, then the folder if nothing is left

The sandbox is a folder, $STEWMGR_SANDBOX (default build/sandbox), whose
Wine prefix, "prefix", has a persistent wineserver, so started services
stay up between runs.
"Velorin ORVA Program Guide" and "Velorin Tavrel" are registered there as
the demo service (tools/demo_service), which logs what happens to it in services.log
beside the prefix.  Wine runs under a UTF-8 locale whatever yours is, so
the arguments reach stewmgr as they were given.  On first use
tools/sandbox installs what is missing (MinGW-w64, Wine, CMake, Python)
and this builds stewmgr.exe.

stewmgr's own output and exit status come through unchanged; everything
this script says goes to stderr, behind "sandbox:".
"""
import os
import subprocess
import sys

from stewtools import demo
from stewtools.names import SERVICES
from stewtools.wine import WineError, WinePrefix, WineTimeout, run

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "tools")
# The exes it runs: build/tools' own, which it builds, or the ones that
# $STEWMGR_EXE and $STEWMGR_DEMO name (a test handing over the exe under
# test), which it does not.
STEWMGR = os.environ.get("STEWMGR_EXE") or os.path.join(BUILD, "stewmgr.exe")
DEMO = os.environ.get("STEWMGR_DEMO") or os.path.join(BUILD, "demo_service.exe")
BUILD_SECONDS = 1800
RUN_SECONDS = 600  # stewmgr itself has no limit; a frozen manager would hold it


def say(text):
    print("sandbox: " + text, file=sys.stderr, flush=True)


class BuildFailed(RuntimeError):
    """A build step failed; its output has been shown."""


def quietly(args):
    """Runs a build step; shows its output only when it fails."""
    done = run(
        args,
        BUILD_SECONDS,
        cwd=ROOT,
        check=False,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
    )
    if done.returncode != 0:
        sys.stderr.buffer.write(done.stdout)
        raise BuildFailed(" ".join(args))


def build():
    if os.environ.get("STEWMGR_EXE") or os.environ.get("STEWMGR_DEMO"):
        return
    if not os.path.exists(os.path.join(BUILD, "CMakeCache.txt")):
        say("configuring the build of stewmgr.exe (build/tools)")
        quietly(["cmake", "--preset", "tools"])
    quietly(["cmake", "--build", "--preset", "tools"])


def register(prefix, log):
    demo.register_stopped(prefix, DEMO, log, SERVICES)


def remove(prefix, directory, log):
    """Deletes what the sandbox made in directory, then directory itself if
    that was all; files of anybody else's there (a folder that
    $STEWMGR_SANDBOX names may hold the user's own) stay, and so does the
    folder then.  Nothing is deleted through a symbolic link."""
    prefix.remove()
    if demo.is_log(log, SERVICES):
        os.remove(log)
    prefix.remove_lock()
    try:
        os.rmdir(directory)
    except OSError:
        pass  # not empty (or not a folder): what is left is not the sandbox's


def open_sandbox(prefix, log):
    if not prefix.exists():
        say("making a Wine prefix in %s (takes a while, once)" % prefix.path)
        prefix.boot()
        register(prefix, log)
    elif not prefix.server_running():
        say("starting the sandbox's wineserver")
        prefix.boot()


# A service on its way is shown where it is going.
SETTLED = {"START_PENDING": "RUNNING", "STOP_PENDING": "STOPPED"}


def show_states(prefix, directory):
    say("services in %s:" % directory)
    for name in SERVICES:
        state = prefix.state(name)
        if state in SETTLED:
            state = prefix.poll_state(name, SETTLED[state], 10.0)
        say("  %-28s %s" % (name, state or "not installed"))


def main(argv):
    directory = os.path.abspath(os.environ.get("STEWMGR_SANDBOX", os.path.join(ROOT, "build", "sandbox")))
    log = os.path.join(directory, "services.log")
    if argv[:1] in (["-h"], ["--help"]):
        print(__doc__.strip(), file=sys.stderr)
        return 0
    try:
        prefix = WinePrefix(os.path.join(directory, "prefix"))
        if argv[:1] == ["--shutdown"]:
            prefix.shutdown()
            say("shut down")
            return 0
        if argv[:1] == ["--remove"]:
            remove(prefix, directory, log)
            say("removed %s" % (directory if not os.path.lexists(directory) else prefix.path))
            return 0
        prefix.check_layout()  # before a build that would be for nothing
        build()
        open_sandbox(prefix, log)
        if argv[:1] == ["--reset"]:
            register(prefix, log)
            show_states(prefix, directory)
            return 0
        if argv[:1] == ["--"]:
            argv = argv[1:]
        status = run(
            prefix.command(STEWMGR, *argv), RUN_SECONDS, check=False, env=prefix.env, stdin=subprocess.DEVNULL
        ).returncode
        show_states(prefix, directory)
    except BuildFailed as failed:
        say("failed: %s" % failed)
        return 2
    except WineTimeout as timeout:
        say("gave up: %s" % timeout)
        return 2
    except WineError as error:  # what Wine said, in one line
        say("failed: %s" % error)
        return 2
    say("stewmgr exited with status %d" % status)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
