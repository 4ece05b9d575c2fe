"""The Wine prefix that a CTest run of the end-to-end suite shares, as
tests/e2e/e2e.py sets it up, runs programs in and cleans it up.

The setup's server is persistent: it serves the whole CTest run, which the
services started by one test and checked by the next need.  The setup also
leaves a watcher behind that ends it, with its services, once CTest has
gone, however the run ended (finished, --stop-on-failure, Ctrl-C or
killed), if the cleanup has not ended it first; the next setup or cleanup
ends that watcher before anything else, so it never ends a later run's
server.  While a run goes on, the prefix is its own: a setup or cleanup
of another run is refused and touches nothing.
"""
import os
import subprocess

from stewtools.wine import run

# How long the prefix's service manager waits for a service to start or to
# answer a control (Wine's own default is 10 s): short, so that the case of
# a hung stop handler, which outlasts it, is short too.  The demo service
# reads the same value (demo_service.h); services.exe reads it when it
# starts, and only as a string of digits (REG_SZ; Windows: a REG_DWORD).
MANAGER_WAIT = ("HKLM\\SYSTEM\\CurrentControlSet\\Control", "ServicesPipeTimeout", 5000)

# The Unix locales under which Wine's ANSI code page is 932 and 65001.
CODE_PAGE_LOCALES = {"932": "ja_JP.UTF-8", "65001": "hi_IN.UTF-8"}


class SetupError(Exception):
    """The prefix, the locales or a check's own arrangement (a stand-in that
    did not start) could not be made."""


def make_locales(directory):
    """Generates the code page cases' locales into directory (LOCPATH),
    without root."""
    os.makedirs(directory, exist_ok=True)
    for name in CODE_PAGE_LOCALES.values():
        target = os.path.join(directory, name)
        if os.path.isdir(target):
            continue
        source, charmap = name.split(".")
        done = run(
            ["localedef", "-i", source, "-f", charmap, target], 300, stdin=subprocess.DEVNULL, capture_output=True
        )
        if done.returncode not in (0, 1) or not os.path.isdir(target):
            raise SetupError(
                "localedef %s failed:\n%s" % (name, (done.stdout + done.stderr).decode("utf-8", "replace"))
            )


def setup(prefix, locales):
    # CTest runs e2e.py setup; once CTest has gone, so does the server.
    ctest = os.getppid()
    if ctest == 1:
        raise SetupError("the process that started it has already gone; no prefix made")
    prefix.remove(ctest)  # whatever an interrupted run left behind
    # Watched from the start: a run killed during the setup (its server
    # persistent from the first boot on) leaves no server behind either.
    prefix.end_when_gone(ctest)
    if locales:
        make_locales(locales)
    prefix.boot()
    key, value, milliseconds = MANAGER_WAIT
    status, _, err = prefix.run_program("reg", "add", key, "/v", value, "/t", "REG_SZ", "/d", str(milliseconds), "/f")
    if status != 0:
        raise SetupError("reg add %s\\%s exited %d: %s" % (key, value, status, err.decode("utf-8", "replace")))
    prefix.boot()  # its services.exe reads the value anew
    return 0


def run_in_prefix(prefix, locales, code_page, program):
    """Becomes the Windows program, run in the prefix (under the code
    page's locale, if one is given): its output and exit status are its
    own."""
    env = dict(prefix.env)
    if code_page and not locales:
        raise SetupError("--code-page needs --locales, where setup made the locales")
    if code_page:
        env.update(LC_ALL=CODE_PAGE_LOCALES[code_page], LOCPATH=locales)
    prefix.hold_server()  # else the program would boot a server of its own
    command = prefix.command(*program)
    os.execvpe(command[0], command, env)


def cleanup(prefix):
    """Ends the server and the watcher and removes the prefix, unless
    another run that is still going uses it."""
    prefix.remove(os.getppid())
    return 0
