"""The programs a test runs beside the product's own, by the Debian package
that holds each (tools/packages; tools/install-deps installs them all)."""
import shutil
import sys

from stewtools import packages


def require(who, *programs):
    """Ends the run, in one line naming each program that PATH lacks and its
    package, unless all of them are there."""
    missing = [name for name in programs if shutil.which(name) is None]
    if missing:
        sys.exit("%s: %s not installed (Debian: apt-get install %s, or tools/install-deps)"
                 % (who, " and ".join(missing) + (" is" if len(missing) == 1 else " are"),
                    " ".join(sorted({packages.package(name) for name in missing}))))
