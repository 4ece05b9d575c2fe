#!/usr/bin/env python3
"""A signed release as a release engineer makes one, with throwaway
secrets: a CA chain (root, intermediate, code-signing leaf, RSA 3072), the
leaf's key under a password, and a timestamp server on 127.0.0.1.

  tests/release/rehearse.py OUTDIR

Clones the repository's commit into OUTDIR/checkout and runs its
tools/release there with STEWMGR_SIGN_REQUIRED=1 and those settings (the
password in STEWMGR_SIGN_PASSWORD), so that this tree's build/release/ is
left alone; the paths tools/release prints are under OUTDIR/checkout.
Leaves in OUTDIR the throwaway certificates and keys (keys/), their root
again as root.crt (PEM) for whoever checks the package's signature, and
the package (package/, the zip and its .sha256), and exits with
tools/release's status.  It replaces those in an OUTDIR that an earlier
run marked (.stewmgr-rehearsal) and refuses an OUTDIR whose own files bear
their names.  The tree's tracked files must be as committed.
"""
import os
import secrets
import shutil
import subprocess
import sys

from pki import CODE_SIGNING, Keys, TimestampServer

BITS = 3072
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# What it makes in OUTDIR, replaced on each run; nothing else there is touched.
MADE = ("checkout", "keys", "package", "root.crt")
# Left in OUTDIR by a run: without it, what bears those names there is
# someone's own and refused, never replaced.
MARK = ".stewmgr-rehearsal"


class Refused(Exception):
    pass


def say(text):
    print("rehearse: " + text, file=sys.stderr, flush=True)


def git(*args, cwd=ROOT):
    done = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise Refused("git %s in %s failed: %s" % (" ".join(args), cwd, done.stderr.strip()))
    return done.stdout


def checkout(out):
    changed = git("status", "--porcelain", "--untracked-files=no")
    if changed:
        raise Refused(
            "tracked files differ from their commit in %s (a signed release refuses them): %s"
            % (ROOT, ", ".join(line[3:] for line in changed.splitlines()))
        )
    folder = os.path.join(out, "checkout")
    git("clone", "--quiet", "--no-hardlinks", ROOT, folder)
    return folder


def rehearse(out):
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    mark = os.path.join(out, MARK)
    found = [name for name in MADE if os.path.lexists(os.path.join(out, name))]
    if found and not os.path.isfile(mark):
        raise Refused(
            "%s holds %s, which no rehearsal made there (no %s): give a new or empty OUTDIR"
            % (out, ", ".join(found), MARK)
        )
    with open(mark, "w") as f:
        f.write("made by tests/release/rehearse.py, whose runs replace %s here\n" % ", ".join(MADE))
    for name in MADE:
        path = os.path.join(out, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.remove(path)
    tree = checkout(out)
    keys = Keys(os.path.join(out, "keys"), bits=BITS)
    password = secrets.token_urlsafe(24).encode()
    leaf, key = keys.issue("signer", "intermediate", CODE_SIGNING, password=password)
    root_copy = os.path.join(out, "root.crt")
    shutil.copyfile(keys.root, root_copy)
    server = TimestampServer(keys)
    env = dict(os.environb)
    env.update(
        {
            b"STEWMGR_SIGN_CERT": os.fsencode(os.path.abspath(keys.chain("signer", leaf))),
            b"STEWMGR_SIGN_KEY": os.fsencode(os.path.abspath(key)),
            b"STEWMGR_SIGN_PASSWORD": password,
            b"STEWMGR_SIGN_TIMESTAMP_URL": server.url.encode(),
            b"STEWMGR_SIGN_CA": os.fsencode(os.path.abspath(keys.root)),
            b"STEWMGR_SIGN_REQUIRED": b"1",
            b"no_proxy": b"127.0.0.1",
        }
    )
    say("tools/release in %s" % tree)
    try:
        status = subprocess.run([os.path.join(tree, "tools", "release")], cwd=tree, env=env, check=False).returncode
    finally:
        server.close()
    if status == 0:
        package = os.path.join(out, "package")
        shutil.copytree(os.path.join(tree, "build", "release", "package"), package)
        for name in sorted(os.listdir(package)):
            say("package %s" % os.path.join(package, name))
        say("root %s, keys %s" % (root_copy, os.path.join(out, "keys")))
    return status


def main():
    if len(sys.argv) != 2:
        print("usage: tests/release/rehearse.py OUTDIR", file=sys.stderr)
        return 2
    try:
        return rehearse(sys.argv[1])
    except Refused as why:
        say(str(why))
        return 1
    except OSError as wrong:
        say("%s: %s" % (wrong.filename or "", wrong.strerror or wrong))
        return 1


if __name__ == "__main__":
    sys.exit(main())
