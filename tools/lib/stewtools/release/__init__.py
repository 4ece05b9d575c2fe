"""The release (tools/release), start to finish, in one process:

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

  main       the run, step by step: its settings, lock, toolchain record,
             signing and publication (main() is tools/release)
  sources    the sources' copy: git's files, the commit's blobs, each
             hashed again against its id
  build      the two builds, the image check, the comparison of the exes
  toolchain  what wrote the exe and the zip, with its Debian packages
  signing    Authenticode signing: the certificates checked, osslsigncode
  package    the zip and its publication
  children   the programs the run starts, and the signals that end it
  der        just enough DER for the Authenticode SignerInfo and a
             PKCS #12 outline (certificates are read with
             python3-cryptography); the image check reads it too

This module holds what the steps share: their error, their output line,
the step being done, and the children's environment.  It imports no other
part, so that the image check's import of der loads nothing else.
"""
import errno
import os
import sys

# All that git, the builds and the image check see of the caller's
# environment: where the tools are, a home for git's and CMake's own
# settings, and where temporary files go.  The rest (CC, CXXFLAGS,
# LDFLAGS, CPATH, CMAKE_*, MAKEFLAGS, GCC_EXEC_PREFIX, GIT_DIR, LANG, TZ...)
# would change what is built or read, so it is dropped.
KEPT = (b"PATH", b"HOME", b"TMPDIR")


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
