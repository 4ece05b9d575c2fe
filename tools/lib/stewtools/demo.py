"""The demo service (tools/demo_service; its contract is
stewtools.demo_contract) registered in a Wine prefix in its normal mode,
for tools/sandbox and the benchmark.  The end-to-end suite arranges its
own, in every mode, in stewmgr_e2e.exe."""
import os

from stewtools import demo_contract
from stewtools.wine import windows_path


def command_line(demo, log, mode=demo_contract.NORMAL):
    """The command line a service runs the demo service with, from Unix
    paths: its exe, the log it appends to, its mode."""
    return demo_contract.command_line(windows_path(demo), windows_path(log), mode)


def register_stopped(prefix, demo, log, names):
    """Registers each name anew as the demo service, stopped, whatever was
    there before (one stop control at most, as the contract allows)."""
    for name in names:
        prefix.delete(name)
        prefix.create(name, command_line(demo, log))


def is_log(path, names):
    """Whether path is a log that the demo service wrote under these names:
    a file (not a symbolic link) of one line or more, each line one of
    those names' events."""
    try:
        with open(os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK), "rb") as f:
            lines = f.read().decode("utf-8").splitlines()
    except (OSError, UnicodeDecodeError):  # none there, a folder, not text
        return False
    prefixes = tuple(name + demo_contract.LOG_SEPARATOR for name in names)
    return bool(lines) and all(line.startswith(prefixes) for line in lines)
