"""tools/packages, the table from what the tools and tests run to the
Debian package that holds it, with tools/versions' values in it (read as
the scripts read that file: sourced by sh)."""
import os
import subprocess

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
VALUES = ("clang_version", "mingw_triple")


def versions():
    """tools/versions' values by name."""
    done = subprocess.run(
        [
            "/bin/sh",
            "-euc",
            '. "$0"; printf "%s\\n" ' + " ".join('"$%s"' % name for name in VALUES),
            os.path.join(TOOLS, "versions"),
        ],
        capture_output=True,
        text=True,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError("tools/versions: %s" % done.stderr.strip())
    return dict(zip(VALUES, done.stdout.splitlines()))


def table():
    """The table's rows, (name, package, [set, ...]), in its order."""
    values = versions()
    rows = []
    with open(os.path.join(TOOLS, "packages")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            for name, value in values.items():
                line = line.replace("{%s}" % name, value)
            name, package, *sets = line.split()
            rows.append((name, package, sets))
    return rows


def package(name):
    """The package of a program on PATH, or of import:MODULE."""
    for row, package, _ in table():
        if row == name:
            return package
    raise KeyError("tools/packages has no line for %s" % name)
