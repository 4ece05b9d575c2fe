"""The demo service (tools/demo_service; its contract is
stewtools.demo_contract) registered in a Wine prefix in its normal mode,
for tools/sandbox and the benchmark.  The end-to-end suite arranges its
own, in every mode, in stewmgr_e2e.exe."""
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
