"""A Wine prefix's services, through Wine's sc.

Wine's sc prints nothing on an error: every effect is checked through
'sc query'.  A wait that runs out raises WineTimeout, or ServerGone when
the server held has ended (its services with it).  The functions take a
WinePrefix (stewtools.wine): its sc, its starter and its server held.
"""
import re
import time

from stewtools.wine_run import WineError, WineTimeout


def state(prefix, name):
    """'RUNNING', 'STOPPED', 'STOP_PENDING', ... or None when the service
    does not exist."""
    status, out = prefix.sc("query", name)
    if status != 0:
        # sc says nothing of a service that does not exist; any other
        # failure is no answer.
        said = out.strip().splitlines()
        if said:
            raise WineError("sc query %r exited %d in %s: %s" % (name, status, prefix.path, said[-1]))
        return None
    found = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return found.group(1) if found else None


def poll_state(prefix, name, wanted, limit=30.0):
    """Polls until the service is in the wanted state (None: gone) or
    limit seconds have passed; returns the last state seen."""
    deadline = time.monotonic() + limit
    while True:
        current = prefix.state(name)
        if current == wanted or time.monotonic() > deadline:
            return current
        time.sleep(0.1)


def wait_state(prefix, name, wanted, limit=30.0):
    """Like poll_state, but a state not reached in time raises
    WineTimeout at once, or ServerGone when the server held has ended
    (its services with it)."""
    current = prefix.poll_state(name, wanted, limit)
    if current != wanted:
        prefix.check_server()
        raise WineTimeout("%r is %s after %g s, not %s" % (name, current or "not installed", limit, wanted or "gone"))
    return current


def create(prefix, name, command_line, limit=30.0):
    """Registers a service (demand start).  Right after a deletion the
    manager still refuses the name for a moment, so this retries."""
    deadline = time.monotonic() + limit
    while True:
        prefix.sc("create", name, "binPath=", command_line)
        if prefix.state(name) is not None:
            return
        if time.monotonic() > deadline:
            raise WineTimeout("could not create service %r in %g s" % (name, limit))
        time.sleep(0.2)


def start(prefix, name):
    """Starts a service unless it runs, and waits until it does.  A start
    the manager refuses raises WineError at once, with sc's status and,
    from the starter, the manager's own error."""
    if prefix.state(name) != "RUNNING":
        status, _ = prefix.sc("start", name)
        if status != 0:
            prefix.check_server()
            raise WineError("sc start %r exited %d in %s: %s" % (name, status, prefix.path, start_error(prefix, name)))
    prefix.wait_state(name, "RUNNING")


def start_error(prefix, name):
    """What the manager says to a second start of the service, through the
    starter."""
    if not prefix.starter:
        return "no starter to ask the manager why"
    status, out, err = prefix.run_program(prefix.starter, name)
    said = (out + err).decode("utf-8", "replace").strip()
    return said or "the starter exited %d and said nothing" % status


def stop(prefix, name):
    """Stops a service if it runs and waits until it has: one stop
    control, never a second (see the demo service's contract)."""
    if prefix.state(name) in (None, "STOPPED"):
        return
    prefix.sc("stop", name)
    prefix.wait_state(name, "STOPPED")


def delete(prefix, name):
    """Removes a service, stopping it first, and waits until it is gone."""
    if prefix.state(name) is None:
        return
    prefix.stop(name)
    prefix.sc("delete", name)
    prefix.wait_state(name, None)
