"""The release's run (tools/release runs main()): the steps of the
package's description in order, each printing its line.
"""
import fcntl
import json
import os
import shutil
import subprocess
import sys

from stewtools import debian
from stewtools.release import (
    ReleaseError,
    children,
    clean_environment,
    os_error,
    package,
    say,
    signing,
    step,
    toolchain,
)
from stewtools.release.build import build, compare, image_check
from stewtools.release.sources import sources

TOP = os.path.join("build", "release")
# Where README.txt (release/README.txt.in) lists the toolchain, names the
# package, and says what a package that is not a release was made from.
TOOLCHAIN_LINES = b"@STEWMGR_TOOLCHAIN_LINES@"
PACKAGE_NAME = b"@STEWMGR_PACKAGE@"
MADE_FROM = b"@STEWMGR_MADE_FROM@\r\n"


class EndedAfterPublishing(Exception):
    """A signal ended the release once the new package was in place."""


def check_top(top):
    """Raises ReleaseError unless top and the folder above it are folders
    of this checkout or missing: the run clears top, and a link there (or
    above) would have it clear whatever folder the link names."""
    for path in (os.path.dirname(top), top):
        if os.path.islink(path):
            raise ReleaseError(
                "%s is a symbolic link (to %s): the release clears %s, so it must be a folder of its "
                "own; remove the link" % (path, os.readlink(path), top)
            )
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
        raise ReleaseError("another release is running in %s (it holds %s); run one at a time" % (top, path)) from None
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
        raise ReleaseError(
            "cannot clear %s, left by an earlier run: %s" % (wrong.filename or top, wrong.strerror or wrong)
        ) from None


def record_toolchain(build, required, signed, helpers):
    """[(role, text)] of what writes the exe and the zip, printed, and of
    helpers ({name: path}, the programs the release runs); with signing
    required, a tool that no Debian package holds is refused."""
    try:
        tools, held = toolchain.record(
            build,
            clean_environment(),
            signer=children.program("osslsigncode") if signed else None,
            others=helpers.values(),
        )
    except (toolchain.ToolchainError, OSError, subprocess.SubprocessError) as wrong:
        raise ReleaseError("cannot record the toolchain: %s" % wrong) from None
    listed = ", ".join("%s: %s" % pair for pair in tools)
    say("toolchain: %s" % listed)
    foreign = ["%s: %s" % pair for pair in tools if toolchain.NOT_DEBIAN in pair[1]]
    if required and foreign:
        raise ReleaseError(
            "STEWMGR_SIGN_REQUIRED is 1 and a tool that built the exe is %s, so README.txt "
            "cannot say what rebuilds it: put Debian's first in PATH (%s)" % (toolchain.NOT_DEBIAN, "; ".join(foreign))
        )
    return tools, helper_lines(helpers, held)


def helper_lines(helpers, held):
    return [
        (name, "%s (Debian's %s)" % (path, held[path]) if held[path] else "%s, %s" % (path, toolchain.NOT_DEBIAN))
        for name, path in helpers.items()
    ]


def check_helpers(required):
    """{name: path} of the programs the release runs (git, openssl,
    osslsigncode, cmake, make), each by the path found once in PATH; with
    signing required, one that no Debian package holds is refused before
    any of them is run (openssl would get the password, git would list the
    tree).  Without, their packages are looked up with the toolchain's."""
    found = children.helpers()
    if not required:
        return found
    try:
        held = debian.packages(list(found.values()), clean_environment())
    except (OSError, subprocess.SubprocessError) as wrong:
        raise ReleaseError(
            "cannot look up the Debian packages of %s: %s" % (", ".join(found.values()), wrong)
        ) from None
    foreign = ["%s: %s" % pair for pair in helper_lines(found, held) if toolchain.NOT_DEBIAN in pair[1]]
    if foreign:
        raise ReleaseError(
            "STEWMGR_SIGN_REQUIRED is 1 and a program that the release runs is %s: put Debian's "
            "first in PATH (%s)" % (toolchain.NOT_DEBIAN, "; ".join(foreign))
        )
    return found


def released(version, made):
    """Whether the sources are version's release: the commit that the tag
    vVERSION points at (annotated or not), unchanged."""
    return made["commit"] is not None and "v" + version in made["tags"] and not made["changed"]


def package_name(version, made):
    """The zip's name: stewmgr-VERSION-win64.zip for the release alone;
    else the version, "-dev." and what the sources are: "g" and the
    commit's first 12 hex digits (the same in every clone, however
    shallow), ".dirty" after them when the sources differ from it, or
    "nogit" outside git.  That is a pre-release of VERSION in SemVer's
    terms (so it sorts before the release), "-dev." tells a script it is
    not the release, and "-win64.zip" ends both."""
    if released(version, made):
        return "stewmgr-%s-win64.zip" % version
    if made["commit"] is None:
        return "stewmgr-%s-dev.nogit-win64.zip" % version
    return "stewmgr-%s-dev.g%s%s-win64.zip" % (version, made["commit"][:12], ".dirty" if made["changed"] else "")


def made_from(version, made):
    """README.txt's paragraph on what a package that is not the release was
    made from (CR LF lines, a blank one after); nothing for the release."""
    if released(version, made):
        return b""
    if made["commit"] is None:
        what = "sources outside git, which no commit names."
    elif made["changed"]:
        what = "commit %s, with changes to its files." % made["commit"]
    else:
        what = "commit %s, not from the tag v%s." % (made["commit"], version)
    return ("This package is not the release of stewmgr %s: it was made from\r\n%s\r\n\r\n" % (version, what)).encode()


def readme_with(text, tools, name, made):
    """README.txt with its toolchain line replaced by one line a tool, the
    package's name in its place, and what it was made from (made_from)."""
    for mark in (TOOLCHAIN_LINES, MADE_FROM):
        if text.count(mark) != 1:
            raise ReleaseError(
                "README.txt holds %s %d times, not once: it cannot say what the package is"
                % (mark.strip().decode(), text.count(mark))
            )
    return (
        text.replace(TOOLCHAIN_LINES, "\r\n    ".join("%s: %s" % pair for pair in tools).encode("utf-8"))
        .replace(PACKAGE_NAME, name.encode())
        .replace(MADE_FROM, made)
    )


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
    required = environ.get(b"STEWMGR_SIGN_REQUIRED") == b"1"
    helpers = check_helpers(required)
    settings = signing.read_settings(environ, password)
    if settings is None:
        say("settings: unsigned, no certificate given (STEWMGR_SIGN_CERT, STEWMGR_SIGN_KEY)")
    else:
        checked = signing.check(settings)
        say(
            "settings: signed with %s, valid until %s, chain checked" % (settings.cert, signing.when(checked.not_after))
        )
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
        made = {}
        epoch = sources(root, source, required, environ, signed=settings is not None, made=made)
        facts, other = build(top, source, held, epoch)
        exe = os.path.join(top, "build", "stewmgr.exe")
        image_check(source, facts, exe, signed=False)
        size = len(compare(exe, other))
        say("built %s (%d bytes): the image check passes, a second clean build gives the same bytes" % (exe, size))
        tools, helpers = record_toolchain(os.path.join(top, "build"), required, settings is not None, helpers)
        facts["toolchain"] = ", ".join("%s: %s" % pair for pair in tools)
        name = package_name(facts["version"], made)
        facts["package"], facts["commit"] = name, made["commit"]
        facts["helpers"] = ", ".join("%s: %s" % pair for pair in helpers)
        say("helpers: %s" % facts["helpers"])
        with open(os.path.join(top, "build", "release.json"), "w") as f:
            json.dump(facts, f, indent=1)
            f.write("\n")
        step("signing")
        if settings is not None:
            exe = sign(top, settings, checked, facts, exe)
            image_check(source, facts, exe, signed=True)
            say("signed copy %s: verified, the image check passes" % exe)
        step("publishing")
        with open(exe, "rb") as f:
            files = [("stewmgr.exe", f.read())]
        with open(facts["readme"], "rb") as f:
            text = readme_with(f.read(), tools, name, made_from(facts["version"], made))
        files.append(("README.txt", package.readme(text, signed=settings is not None)))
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
            raise EndedAfterPublishing("ended by %s after the new package was put in place: %s" % (why, done)) from None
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
