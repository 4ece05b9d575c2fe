"""The demo service's contract, for Python: those names and forms of
tools/demo_service/demo_service.h, whose comment is the contract, that a
Python tool or test uses, mirrored here.  Change the two together."""

# MODE, as the service's command line gives it.
NORMAL = "normal"
NO_STOP = "nostop"

# The events of the log, each after "<service name>" and LOG_SEPARATOR.
LOG_SEPARATOR = ": "
EVENT_RUNNING = "running"


def command_line(exe, log, mode):
    """The command line a service runs it with, from Windows paths:
    "EXE" "LOGFILE" MODE."""
    return '"%s" "%s" %s' % (exe, log, mode)


def quit_file(log, name):
    """The file whose existence ends the service registered as name:
    LOGFILE.<name>.quit."""
    return "%s.%s.quit" % (log, name)


def log_line(name, event):
    """One line of the log, without its line end."""
    return name + LOG_SEPARATOR + event
