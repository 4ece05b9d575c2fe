"""The release, start to finish, in one process (tools/release):

  settings   the STEWMGR_SIGN_* variables, each checked; the password taken
             out of the environment before anything is started
  lock       build/release/release.lock, held until the end: one release
             at a time
  sources    with signing required, the commit's own files, written from
             its blobs; else the tracked files as they are now; copied
             once to build/release/source (nothing changed later reaches
             the package); the commit's time dates the zip
  build      two clean builds from two copies in folders of other names,
             at once, in an environment of KEPT alone; the image check on
             the exe; both exes the same bytes; the toolchain that made
             them (its Debian packages), printed
  sign       a signed copy of the exe, verified, and the image check on it
  publish    the zip and its .sha256, read back, then put in place as
             build/release/package/ in one rename

Each step prints one line; the last gives the package and its SHA-256.
Whatever fails prints one line on stderr, exits 1 and publishes nothing.
SIGTERM, SIGINT or SIGHUP ends every program the run started before it
exits 130, saying whether the new package was put in place.
"""
import errno
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

from stewtools import children, package, signing, toolchain

TOP = os.path.join("build", "release")
BUILD_SECONDS = 900
GIT_SECONDS = 60
# All that git, the builds and the image check see of the caller's
# environment: where the tools are, a home for git's and CMake's own
# settings, and where temporary files go.  The rest (CC, CXXFLAGS,
# LDFLAGS, CPATH, CMAKE_*, MAKEFLAGS, GCC_EXEC_PREFIX, GIT_DIR, LANG, TZ...)
# would change what is built or read, so it is dropped.
KEPT = (b"PATH", b"HOME", b"TMPDIR")
# Where README.txt (release/README.txt.in) lists the toolchain.
TOOLCHAIN_LINES = b"@STEWMGR_TOOLCHAIN_LINES@"


# What the run is doing, for the line that a full disk gives.
doing = ["starting"]


def step(text):
    doing[0] = text


def os_error(wrong):
    """The line for an OSError: a full disk named as such, with the step."""
    where = wrong.filename2 or wrong.filename
    if wrong.errno in (errno.ENOSPC, errno.EDQUOT):
        return "the disk is full (%s) while %s%s" % (wrong.strerror, doing[0], ", at %s" % where if where else "")
    return "%s: %s" % (where or "", wrong.strerror or wrong)


class ReleaseError(Exception):
    """Why the release stopped, in one line."""


class EndedAfterPublishing(Exception):
    """A signal ended the release once the new package was in place."""


def clean_environment(epoch=None):
    """The children's environment: KEPT from this process's, messages in
    English (git's are read), and SOURCE_DATE_EPOCH the zip's date."""
    env = {name: os.environb[name] for name in KEPT if name in os.environb}
    env[b"LC_ALL"] = b"C"
    if epoch is not None:
        env[b"SOURCE_DATE_EPOCH"] = b"%d" % epoch
    return env


def say(text):
    """Prints a line of the run; raises ReleaseError once the output is
    gone (a pipe no one reads), whose lines go to /dev/null from then on,
    so that the exit does not fail on them again."""
    try:
        print("release: %s" % text, flush=True)
    except OSError as wrong:
        nowhere = os.open(os.devnull, os.O_WRONLY)
        os.dup2(nowhere, sys.stdout.fileno())
        os.close(nowhere)
        raise ReleaseError("cannot write to its output: %s" % wrong.strerror) from None


def check_top(top):
    """Raises ReleaseError unless top and the folder above it are folders
    of this checkout or missing: the run clears top, and a link there (or
    above) would have it clear whatever folder the link names."""
    for path in (os.path.dirname(top), top):
        if os.path.islink(path):
            raise ReleaseError("%s is a symbolic link (to %s): the release clears %s, so it must be a folder of its "
                               "own; remove the link" % (path, os.readlink(path), top))
        if os.path.lexists(path) and not os.path.isdir(path):
            raise ReleaseError("%s is not a folder: remove it" % path)


def lock(top):
    """Holds top/release.lock until this process ends."""
    os.makedirs(top, exist_ok=True)
    path = os.path.join(top, "release.lock")
    fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise ReleaseError("another release is running in %s (it holds %s); run one at a time" % (top, path)) \
            from None
    return fd


def clear(top):
    """Everything an earlier run left in top, but the lock and the
    published package."""
    try:
        package.clear_leftovers(os.path.join(top, "package"))
        kept = ("release.lock", "package", package.linked(os.path.join(top, "package")))
        for name in os.listdir(top):
            if name not in kept:
                path = os.path.join(top, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
    except OSError as wrong:
        raise ReleaseError("cannot clear %s, left by an earlier run: %s" % (wrong.filename or top, wrong.strerror or wrong)) \
            from None


def git(root, *args, stdin=None):
    """git in root, following no replacement (refs/replace) of an object:
    each reads the commit's own objects."""
    env = dict(clean_environment(), GIT_NO_REPLACE_OBJECTS=b"1")
    try:
        return children.run(["git", "--no-replace-objects", "-C", root, *args], stdin=stdin, timeout=GIT_SECONDS,
                            env=env)
    except subprocess.TimeoutExpired:
        raise ReleaseError("git %s did not finish within %d s in %s" % (args[0], GIT_SECONDS, os.path.abspath(root))) \
            from None


def tracked_files(root):
    """(files, commit time, changed files, commit id) of the repository at
    root, or None when root is not a repository's top (or git is not
    installed)."""
    try:
        top = git(root, "rev-parse", "--show-toplevel")
    except FileNotFoundError:
        return None
    if top.returncode != 0:
        if b"not a git repository" in top.stderr:
            return None
        raise ReleaseError("git cannot read the repository in %s: %s"
                           % (os.path.abspath(root), top.stderr.decode("utf-8", "replace").strip()))
    if os.path.realpath(os.fsdecode(top.stdout.strip())) != os.path.realpath(root):
        return None
    # A user's log.showSignature would put gpg's lines before the format's.
    when = git(root, "log", "-1", "--no-show-signature", "--format=%H %ct", "HEAD")
    if when.returncode != 0:
        raise ReleaseError("git has no commit in %s: %s"
                           % (os.path.abspath(root), when.stderr.decode("utf-8", "replace").strip()))
    commit, seconds = when.stdout.split()
    listed = git(root, "ls-files", "-v", "-z")
    changed = git(root, "status", "--porcelain", "--untracked-files=no")
    # Each line is a tag, a blank and the name; git status does not look at
    # a file marked assume-unchanged (a lower-case tag) or skip-worktree (S).
    entries = [(entry[:1], os.fsdecode(entry[2:])) for entry in listed.stdout.split(b"\0") if entry]
    hidden = ["%s (git update-index --%s: git does not compare it)"
              % (name, "skip-worktree" if tag == b"S" else "assume-unchanged")
              for tag, name in entries if tag == b"S" or tag.islower()]
    said = changed.stdout.decode("utf-8", "replace").splitlines()
    named = {line[3:] for line in said}
    differ = ["%s (its bytes are not the index's: git status trusts its stat cache)" % name
              for name in content_changes(root) if name not in named]
    return ([name for _, name in entries], int(seconds), said + hidden + differ, commit.decode())


def blob_id(content, object_id):
    """The id git gives a blob of content, in the hash of object_id (SHA-1
    or SHA-256 by its length)."""
    digest = hashlib.sha256 if len(object_id) == 64 else hashlib.sha1
    return digest(b"blob %d\0" % len(content) + content).hexdigest().encode()


def content_changes(root):
    """The tracked files whose bytes in the working tree are not those of
    their index entry, compared by hash (git hash-object, with the
    checkout's filters), not by git's stat cache."""
    listed = git(root, "ls-files", "-s", "-z")
    files, links = [], []
    for entry in listed.stdout.split(b"\0"):
        if entry:
            info, name = entry.split(b"\t", 1)
            mode, blob, _ = info.split()
            path = os.path.join(os.fsencode(root), name)
            if mode == b"120000":
                if not os.path.islink(path) or blob_id(os.readlink(path), blob) != blob:
                    links.append(os.fsdecode(name))
            elif mode != b"160000":
                files.append((os.fsdecode(name), blob))
    present = [(name, blob) for name, blob in files if os.path.isfile(os.path.join(root, name))]
    hashed = git(root, "hash-object", "--stdin-paths",
                 stdin=b"".join(os.fsencode(name) + b"\n" for name, _ in present))
    if hashed.returncode != 0:
        raise ReleaseError("git cannot hash the working files in %s: %s"
                           % (os.path.abspath(root), hashed.stderr.decode("utf-8", "replace").strip()))
    ids = hashed.stdout.split()
    return links + [name for (name, blob), found in zip(present, ids) if found != blob] + \
        [name for name, _ in files if not os.path.isfile(os.path.join(root, name))]


def copy_commit(root, commit, target):
    """Writes the files of commit into target, each from its blob: the
    commit's own bytes, whatever the working tree holds meanwhile."""
    listed = git(root, "ls-tree", "-r", "-z", "--full-tree", commit)
    if listed.returncode != 0:
        raise ReleaseError("git cannot list commit %s in %s: %s" % (commit, os.path.abspath(root),
                                                                  listed.stderr.decode("utf-8", "replace").strip()))
    entries = []
    for entry in listed.stdout.split(b"\0"):
        if entry:
            info, name = entry.split(b"\t", 1)
            mode, kind, blob = info.split()
            if kind != b"blob":
                raise ReleaseError("%s in commit %s is a %s, not a file: the release copies files alone"
                                   % (os.fsdecode(name), commit, kind.decode()))
            entries.append((mode, blob, os.fsdecode(name)))
    read = git(root, "cat-file", "--batch", stdin=b"".join(blob + b"\n" for _, blob, _ in entries))
    if read.returncode != 0:
        raise ReleaseError("git cannot read the blobs of commit %s in %s: %s"
                           % (commit, os.path.abspath(root), read.stderr.decode("utf-8", "replace").strip()))
    data, at = read.stdout, 0
    for mode, blob, name in entries:
        end = data.index(b"\n", at)
        header = data[at:end].split()
        if header[:2] != [blob, b"blob"]:
            raise ReleaseError("git cat-file answered %r for %s in %s" % (data[at:end], name, commit))
        size = int(header[2])
        content, at = data[end + 1:end + 1 + size], end + 2 + size
        if blob_id(content, blob) != blob:
            raise ReleaseError("git cat-file gave bytes for %s in commit %s that do not hash to its blob %s"
                               % (name, commit, blob.decode()))
        path = os.path.join(target, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if mode == b"120000":
            os.symlink(content, path)
        else:
            try:
                fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW,
                             0o755 if mode == b"100755" else 0o644)
                with open(fd, "wb") as f:
                    f.write(content)
            except OSError as wrong:
                raise OSError(wrong.errno, wrong.strerror, path) from None


def all_files(root):
    skip = {os.path.join(root, "build"), os.path.join(root, ".git")}
    for folder, names, files in os.walk(root):
        names[:] = [n for n in names if os.path.join(folder, n) not in skip and n != "__pycache__"]
        for name in files + [n for n in names if os.path.islink(os.path.join(folder, n))]:
            yield os.path.relpath(os.path.join(folder, name), root)


def copy_tree(root, files, target):
    for name in files:
        source, copy = os.path.join(root, name), os.path.join(target, name)
        if not os.path.lexists(source):
            continue  # removed in the working tree: named among the changes
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), copy)
        elif os.path.isdir(source):  # git lists a submodule as one name
            raise ReleaseError("%s is a submodule, not a file: the release copies files alone" % name)
        else:
            copy_file(source, copy)


def copy_file(source, copy):
    """Copies a file with its mode; an error names the copy."""
    try:
        shutil.copyfile(source, copy)
        shutil.copymode(source, copy)
    except OSError as wrong:
        raise OSError(wrong.errno, wrong.strerror, copy) from None


def check_links(target):
    """Raises ReleaseError for a link in the copy at target that leads out
    of it (absolute, up past its top, or through a link that does):
    the build would read a file that is not among the sources, the
    checkout's untracked files or the machine's."""
    top = os.path.realpath(target)
    for folder, folders, files in os.walk(target):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path) and not (os.path.realpath(path) + os.sep).startswith(top + os.sep):
                raise ReleaseError("%s is a symbolic link to %s, outside the sources: the release builds from its "
                                   "files alone" % (os.path.relpath(path, target), os.readlink(path)))


def source_date(environ):
    """SOURCE_DATE_EPOCH, checked; None when it is not set."""
    text = environ.get(b"SOURCE_DATE_EPOCH")
    if text is None:
        return None
    if not re.fullmatch(rb"(0|[1-9][0-9]*)", text):
        raise ReleaseError("SOURCE_DATE_EPOCH is %r: it must be a whole number of seconds since 1970-01-01 UTC"
                           % os.fsdecode(text))
    return int(text)


def sources(root, target, required, environ, signed=None):
    """Copies the sources to target; the time that dates the zip.  A
    signed release (signed, which signing required implies) is built from
    the commit's own bytes and refuses a tree that differs from it."""
    signed = required if signed is None else signed or required
    allow_no_git = environ.get(b"STEWMGR_SIGN_ALLOW_NO_GIT", b"0")
    if allow_no_git not in (b"0", b"1"):
        raise ReleaseError("STEWMGR_SIGN_ALLOW_NO_GIT: %r is neither 1 (sign sources outside git) nor 0"
                           % os.fsdecode(allow_no_git))
    found = tracked_files(root)
    epoch = source_date(environ)
    if found is None:
        if required and allow_no_git != b"1":
            raise ReleaseError("STEWMGR_SIGN_REQUIRED is 1 and %s is not a git repository (or git is not "
                               "installed), so no commit says which bytes are signed: release from a clone, or "
                               "set STEWMGR_SIGN_ALLOW_NO_GIT=1" % os.path.abspath(root))
        if epoch is None:
            raise ReleaseError("%s is not a git repository (or git is not installed), so it has no commit time "
                               "to date the zip: set SOURCE_DATE_EPOCH" % os.path.abspath(root))
        copy_tree(root, list(all_files(root)), target)
        say("sources: not a git repository, dated by SOURCE_DATE_EPOCH")
    else:
        files, commit_time, changed, commit = found
        if changed and signed:
            raise ReleaseError("%s and the sources differ from their commit: %s"
                               % ("STEWMGR_SIGN_REQUIRED is 1" if required else "the release is signed",
                                  "; ".join(c.strip() for c in changed)))
        if changed:
            say("warning: the sources differ from their commit, whose time dates the zip: %s"
                % "; ".join(c.strip() for c in changed))
        if signed:
            copy_commit(root, commit, target)
        else:
            copy_tree(root, files, target)
        epoch = commit_time if epoch is None else epoch
    check_links(target)
    if epoch < package.ZIP_EARLIEST:
        say("SOURCE_DATE_EPOCH %d is before 1980, the earliest a zip holds: the entries are dated 1980-01-01"
            % epoch)
        epoch = package.ZIP_EARLIEST
    elif epoch > package.ZIP_LATEST:
        raise ReleaseError("SOURCE_DATE_EPOCH %d is after 2107, the latest a zip holds" % epoch)
    say("sources: copied to %s, dated %s" % (target, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))))
    return epoch


def run_together(commands, logs, held, env):
    """Runs the commands at once, each logged to its file; raises
    ReleaseError for the first that fails.  Each holds the lock held too,
    so that, should this process be killed, no other run starts in their
    folders until they have ended."""
    running = []
    try:
        for command, log in zip(commands, logs):
            with open(log, "wb") as out, children.holding():
                running.append(children.start(command, stdout=out, stderr=subprocess.STDOUT,
                                              stdin=subprocess.DEVNULL, pass_fds=(held,), env=env))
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
            sys.stderr.write("".join("  %s\n" % line for line in text.splitlines()[-15:]))
            full = os.strerror(errno.ENOSPC)
            raise ReleaseError("%s%s failed (exit %d); its whole output: %s"
                               % ("the disk is full (%s) while %s: " % (full, doing[0]) if full in text else "",
                                  " ".join(command), process.returncode, log))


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
    run_together([["cmake", "-C", os.path.join(s, "cmake", "release.cmake"), "-S", s, "-B", b] for s, b in trees],
                 [os.path.join(logs, "configure-%d.log" % i) for i in range(len(trees))], held, env)
    step("building")
    run_together([["cmake", "--build", b, "--target", "stewmgr"] for _, b in trees],
                 [os.path.join(logs, "build-%d.log" % i) for i in range(len(trees))], held, env)
    with open(os.path.join(trees[0][1], "release.json")) as f:
        facts = json.load(f)
    return facts, os.path.join(trees[1][1], "stewmgr.exe")


def image_check(source, facts, exe, signed):
    # -s: no site-packages of HOME's (pip install --user), whose pefile
    # would come before Debian's and whose usercustomize would run.
    command = [sys.executable, "-s", os.path.join(source, "tests", "image", "check_exe.py")] + (
        ["--signed"] if signed else []) + [
        "--version", facts["version"], "--company", facts["company"], "--product", facts["product"],
        "--description", facts["description"], exe]
    done = children.run(command, timeout=GIT_SECONDS,
                        env=dict(clean_environment(), PYTHONPATH=os.fsencode(os.path.join(source, "tools", "lib"))))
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
        raise ReleaseError("the build is not reproducible: %s and %s differ from offset 0x%X (%d and %d bytes)"
                           % (exe, other, at, len(first), len(second)))
    return first


def record_toolchain(build, required, signed):
    """[(role, text)] of what writes the exe and the zip, printed; with
    signing required, a tool that no Debian package holds is refused."""
    try:
        tools = toolchain.record(build, clean_environment(), signer="osslsigncode" if signed else None)
    except (toolchain.ToolchainError, OSError, subprocess.SubprocessError) as wrong:
        raise ReleaseError("cannot record the toolchain: %s" % wrong) from None
    listed = ", ".join("%s: %s" % pair for pair in tools)
    say("toolchain: %s" % listed)
    foreign = ["%s: %s" % pair for pair in tools if toolchain.NOT_DEBIAN in pair[1]]
    if required and foreign:
        raise ReleaseError("STEWMGR_SIGN_REQUIRED is 1 and a tool that built the exe is %s, so README.txt "
                           "cannot say what rebuilds it: put Debian's first in PATH (%s)"
                           % (toolchain.NOT_DEBIAN, "; ".join(foreign)))
    return tools


def readme_with(text, tools):
    """README.txt with its toolchain line replaced by one line a tool."""
    if text.count(TOOLCHAIN_LINES) != 1:
        raise ReleaseError("README.txt holds %s %d times, not once: it cannot list the toolchain"
                           % (TOOLCHAIN_LINES.decode(), text.count(TOOLCHAIN_LINES)))
    return text.replace(TOOLCHAIN_LINES, "\r\n    ".join("%s: %s" % pair for pair in tools).encode("utf-8"))


def sign(top, settings, checked, facts, exe):
    """The signed copy's path, checked and verified."""
    folder = os.path.join(top, "signed")
    os.mkdir(folder)
    copy = os.path.join(folder, "unsigned.exe")
    shutil.copyfile(exe, copy)
    signed = os.path.join(folder, "stewmgr.exe")
    for line in signing.sign(settings, copy, signed, facts["description"], checked):
        say(line)
    return signed


def release(environ, password):
    root = "."
    settings = signing.read_settings(environ, password)
    required = environ.get(b"STEWMGR_SIGN_REQUIRED") == b"1"
    if settings is None:
        say("settings: unsigned, no certificate given (STEWMGR_SIGN_CERT, STEWMGR_SIGN_KEY)")
    else:
        checked = signing.check(settings)
        say("settings: signed with %s, valid until %s, chain checked" % (settings.cert,
                                                                           signing.when(checked.not_after)))
    top = TOP
    check_top(top)
    os.makedirs(top, exist_ok=True)
    package.check_writable(top)  # before the lock's file is made in it
    held = lock(top)
    try:
        package.check_folder(os.path.join(top, "package"))
        clear(top)
        source = os.path.join(top, "source")
        step("copying the sources to %s" % source)
        epoch = sources(root, source, required, environ, signed=settings is not None)
        facts, other = build(top, source, held, epoch)
        exe = os.path.join(top, "build", "stewmgr.exe")
        image_check(source, facts, exe, signed=False)
        size = len(compare(exe, other))
        say("built %s (%d bytes): the image check passes, a second clean build gives the same bytes" % (exe, size))
        tools = record_toolchain(os.path.join(top, "build"), required, settings is not None)
        facts["toolchain"] = ", ".join("%s: %s" % pair for pair in tools)
        with open(os.path.join(top, "build", "release.json"), "w") as f:
            json.dump(facts, f, indent=1)
            f.write("\n")
        step("signing")
        if settings is not None:
            exe = sign(top, settings, checked, facts, exe)
            image_check(source, facts, exe, signed=True)
            say("signed copy %s: verified, the image check passes" % exe)
        step("publishing")
        name = "stewmgr-%s-win64.zip" % facts["version"]
        with open(exe, "rb") as f:
            files = [("stewmgr.exe", f.read())]
        with open(facts["readme"], "rb") as f:
            files.append(("README.txt", package.readme(readme_with(f.read(), tools), signed=settings is not None)))
        folder = os.path.join(top, "package")
        done = None
        try:
            with children.holding():  # a signal here ends the run once the package is in place, or not
                data = package.publish(folder, name, files, epoch)
                done = "%s: %s" % (os.path.join(TOP, "package", name), package.checksum_line(name, data).split()[0])
                say("package %s" % done)
            children.ignore_signals()  # nothing is left to end
        except children.Ended as why:
            if done is None:
                raise
            raise EndedAfterPublishing("ended by %s after the new package was put in place: %s" % (why, done)) \
                from None
        except ReleaseError as why:
            if done is None:
                raise
            raise ReleaseError("%s, after the new package was put in place: %s" % (why, done)) from None
    finally:
        os.close(held)


def main():
    sys.stdout.reconfigure(errors="backslashreplace")
    sys.stderr.reconfigure(errors="backslashreplace")
    # The password reaches nothing that this process starts: openssl and
    # osslsigncode get it on their stdin.
    password = os.environb.pop(b"STEWMGR_SIGN_PASSWORD", b"")
    try:
        try:
            children.end_on_signals()
            if len(sys.argv) > 1:
                raise ReleaseError("usage: tools/release (its settings are the STEWMGR_SIGN_* variables: BUILDING.md)")
            release(os.environb, password)
        finally:
            children.ignore_signals()  # the run is over: what it says of itself is its last word
    except EndedAfterPublishing as why:
        print("release: %s" % why, file=sys.stderr)
        return 130
    except (ReleaseError, signing.SigningError, package.PackageError) as wrong:
        print("release: %s" % wrong, file=sys.stderr)
        return 1
    except OSError as wrong:
        print("release: %s; nothing published" % os_error(wrong), file=sys.stderr)
        return 1
    except children.Ended as why:
        print("release: ended by %s; nothing published" % why, file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
