"""The words of the demo service's contract (tools/demo_service/
demo_service.h, whose comment is the contract), written here once for
both languages: the Python tools and tests import them, and CMake writes
them into demo_contract.h for the C++ ones when it configures the build
(stewtools.demo_header), every str constant below under its C++ name
(NO_STOP as demo::kNoStop)."""

# MODE, as the service's command line gives it.
NORMAL = "normal"
NO_STOP = "nostop"
SLOW_STOP = "slowstop"
HANG = "hang"

# The events of the log, each after "<service name>" and LOG_SEPARATOR.
LOG_SEPARATOR = ": "
EVENT_RUNNING = "running"
EVENT_STOP_CONTROL = "stop control received"
EVENT_STOPPED = "stopped"
# The hang mode's last event: this, then "<N> ms".
EVENT_HANDLER_RETURNED = "stop handler returned after "

# What follows "LOGFILE.<service name>" in the name of the quit file.
QUIT_SUFFIX = ".quit"


def command_line(exe, log, mode):
    """The command line a service runs it with, from Windows paths:
    "EXE" "LOGFILE" MODE."""
    return '"%s" "%s" %s' % (exe, log, mode)


def quit_file(log, name):
    """The file whose existence ends the service registered as name:
    LOGFILE.<name> and QUIT_SUFFIX."""
    return "%s.%s%s" % (log, name, QUIT_SUFFIX)


def log_line(name, event):
    """One line of the log, without its line end."""
    return name + LOG_SEPARATOR + event
