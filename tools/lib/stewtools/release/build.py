"""The builds: two clean builds at once from copies in folders of other
names, the image check on their exe, and the two exes compared."""
import errno
import json
import os
import subprocess
import sys
import time

from stewtools.release import ReleaseError, children, clean_environment, doing, step
from stewtools.release.sources import GIT_SECONDS, all_files, copy_tree

BUILD_SECONDS = 900
FULL = 1 << 20  # bytes left on a disk that a failed build filled


def run_together(commands, logs, held, env):
    """Runs the commands at once, each logged to its file; raises
    ReleaseError for the first that fails.  Each holds the lock held too,
    so that, should this process be killed, no other run starts in their
    folders until they have ended."""
    running = []
    try:
        for command, log in zip(commands, logs):
            with open(log, "wb") as out, children.holding():
                running.append(
                    children.start(
                        command,
                        stdout=out,
                        stderr=subprocess.STDOUT,
                        stdin=subprocess.DEVNULL,
                        pass_fds=(held,),
                        env=env,
                    )
                )
        deadline = time.monotonic() + BUILD_SECONDS
        for process in running:
            children.wait_exited(process, max(deadline - time.monotonic(), 1))
    except BaseException as wrong:
        with children.holding():
            for process in running:
                children.end(process)
        if isinstance(wrong, subprocess.TimeoutExpired):
            raise ReleaseError("%s ran past %d s" % (" ".join(commands[0][:2]), BUILD_SECONDS)) from None
        raise
    with children.holding():  # what they left in their groups would hold the lock after the release
        for process in running:
            children.end(process)
    for process, command, log in zip(running, commands, logs):
        if process.returncode != 0:
            with open(log, "rb") as f:
                text = f.read().decode("utf-8", "replace")
            full = os.strerror(errno.ENOSPC)
            if full in text or disk_full(os.path.dirname(os.path.abspath(log))):
                raise ReleaseError(
                    "the disk is full (%s) while %s: %s failed (exit %d); its output: %s"
                    % (full, doing[0], " ".join(command), process.returncode, log)
                )
            sys.stderr.write("".join("  %s\n" % line for line in text.splitlines()[-15:]))
            raise ReleaseError(
                "%s failed (exit %d); its whole output: %s" % (" ".join(command), process.returncode, log)
            )


def disk_full(folder):
    """Whether the file system of folder has less than FULL bytes left
    (for this user: root's reserve not counted), as after a step that
    filled it, whose output may not say so (its log could not be written)."""
    space = os.statvfs(folder)
    return space.f_bavail * space.f_frsize < FULL


def build(top, source, held, epoch):
    """Two clean builds, from source and from a copy of it in a folder of
    another name; the exe, its facts, and the second build's exe."""
    again = os.path.join(top, "reproducible", "another-source")
    step("copying the sources to %s" % again)
    copy_tree(source, list(all_files(source)), again)
    trees = [(source, os.path.join(top, "build")), (again, os.path.join(top, "reproducible", "its-build"))]
    logs = os.path.join(top, "logs")
    os.makedirs(logs)
    env = clean_environment(epoch)
    step("configuring the builds")
    make = ["-DCMAKE_MAKE_PROGRAM=%s" % children.program("make")] if os.path.isabs(children.program("make")) else []
    run_together(
        [["cmake", "-C", os.path.join(s, "cmake", "release.cmake"), "-S", s, "-B", b, *make] for s, b in trees],
        [os.path.join(logs, "configure-%d.log" % i) for i in range(len(trees))],
        held,
        env,
    )
    step("building")
    run_together(
        [["cmake", "--build", b, "--target", "stewmgr"] for _, b in trees],
        [os.path.join(logs, "build-%d.log" % i) for i in range(len(trees))],
        held,
        env,
    )
    with open(os.path.join(trees[0][1], "release.json")) as f:
        facts = json.load(f)
    return facts, os.path.join(trees[1][1], "stewmgr.exe")


def image_check(source, facts, exe, signed):
    # -s: no site-packages of HOME's (pip install --user), whose pefile
    # would come before Debian's and whose usercustomize would run.
    command = (
        [sys.executable, "-s", os.path.join(source, "tests", "image", "check_exe.py")]
        + (["--signed"] if signed else [])
        + [
            "--version",
            facts["version"],
            "--company",
            facts["company"],
            "--product",
            facts["product"],
            "--description",
            facts["description"],
            exe,
        ]
    )
    done = children.run(
        command,
        timeout=GIT_SECONDS,
        env=dict(clean_environment(), PYTHONPATH=os.fsencode(os.path.join(source, "tools", "lib"))),
    )
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace"))
        raise ReleaseError("the image check fails on %s" % exe)


def compare(exe, other):
    with open(exe, "rb") as f:
        first = f.read()
    with open(other, "rb") as f:
        second = f.read()
    if first != second:
        at = next((i for i, (a, b) in enumerate(zip(first, second)) if a != b), min(len(first), len(second)))
        raise ReleaseError(
            "the build is not reproducible: %s and %s differ from offset 0x%X (%d and %d bytes)"
            % (exe, other, at, len(first), len(second))
        )
    return first
