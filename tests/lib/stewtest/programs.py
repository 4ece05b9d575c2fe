"""The programs a test runs beside the product's own, by the Debian package
that holds each (tools/packages; tools/install-deps installs them all)."""
import shutil
import sys

from stewtools import packages

# What tests require by require() (tests/unit/test_programs.py checks that
# the sets of tools/packages installed before they run hold each): the
# release tests, setpriv too as root, and tools/test's check.
RELEASE_TESTS = ("chattr", "dpkg-query", "git", "openssl", "osslsigncode", "strace")
RELEASE_TESTS_AS_ROOT = ("setpriv",)
TOOLS_TEST_CHECK = ("strace",)


def require(who, *programs):
    """Ends the run, in one line naming each program that PATH lacks and its
    package, unless all of them are there."""
    missing = [name for name in programs if shutil.which(name) is None]
    if missing:
        sys.exit(
            "%s: %s not installed (Debian: apt-get install %s, or tools/install-deps)"
            % (
                who,
                " and ".join(missing) + (" is" if len(missing) == 1 else " are"),
                " ".join(sorted({packages.package(name) for name in missing})),
            )
        )
