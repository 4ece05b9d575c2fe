"""Which Debian package holds a file: the one lookup that every script
asks (dpkg-query -S on the file's real path, then the package's version)."""
import os
import subprocess

SECONDS = 60


def packages(paths, env=None):
    """{path: "NAME VERSION"} of the Debian packages that hold the files
    at paths, each looked up by its real path (links resolved, as an
    alternatives link leads to the file a package holds); a path that no
    package holds (or that is missing) maps to None."""
    real = {path: os.path.realpath(path) for path in paths}
    found = subprocess.run(
        ["dpkg-query", "-S", *sorted(set(real.values()))], capture_output=True, env=env, timeout=SECONDS, check=False
    )
    owner = {}
    for line in found.stdout.decode("utf-8", "replace").splitlines():
        if line.startswith("diversion "):
            continue
        names, _, path = line.partition(": ")
        if path:  # "a, b: /path": the first package named
            owner.setdefault(path, names.split(",")[0].strip())
    versions = {}
    if owner:
        listed = subprocess.run(
            ["dpkg-query", "-W", "-f=${Package}\\t${Version}\\n", *sorted(set(owner.values()))],
            capture_output=True,
            env=env,
            timeout=SECONDS,
            check=False,
        )
        for line in listed.stdout.decode("utf-8", "replace").splitlines():
            name, _, version = line.partition("\t")
            if version:
                versions[name] = version
    result = {}
    for path, where in real.items():
        name = owner.get(where)
        bare = name.split(":")[0] if name else None  # "pkg:amd64" is listed as pkg
        version = versions.get(bare) or versions.get(name)
        result[path] = "%s %s" % (bare, version) if name and version else None
    return result
