#!/usr/bin/env python3
"""A signed release as a release engineer makes one, with throwaway
secrets: a CA chain (root, intermediate, code-signing leaf, RSA 3072), the
leaf's key under a password, and a timestamp server on 127.0.0.1.

  tests/release/rehearse.py OUTDIR

Runs tools/release with STEWMGR_SIGN_REQUIRED=1 and those settings (the
password in STEWMGR_SIGN_PASSWORD), writes the throwaway root to
OUTDIR/root.crt (PEM) for whoever checks the package's signature, and
exits with tools/release's status.
"""
import os
import secrets
import shutil
import subprocess
import sys
import tempfile

from pki import CODE_SIGNING, Keys, TimestampServer

BITS = 3072


def rehearse(out, keys_folder):
    keys = Keys(keys_folder, bits=BITS)
    password = secrets.token_urlsafe(24).encode()
    leaf, key = keys.issue("signer", "intermediate", CODE_SIGNING, password=password)
    os.makedirs(out, exist_ok=True)
    shutil.copyfile(keys.root, os.path.join(out, "root.crt"))
    server = TimestampServer(keys)
    env = dict(os.environb)
    env.update({b"STEWMGR_SIGN_CERT": os.fsencode(keys.chain("signer", leaf)), b"STEWMGR_SIGN_KEY": os.fsencode(key),
                b"STEWMGR_SIGN_PASSWORD": password, b"STEWMGR_SIGN_TIMESTAMP_URL": server.url.encode(),
                b"STEWMGR_SIGN_CA": os.fsencode(keys.root), b"STEWMGR_SIGN_REQUIRED": b"1",
                b"no_proxy": b"127.0.0.1"})
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    try:
        return subprocess.run([os.path.join(root, "tools", "release")], cwd=root, env=env, check=False).returncode
    finally:
        server.close()


def main():
    if len(sys.argv) != 2:
        print("usage: tests/release/rehearse.py OUTDIR", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as folder:
        return rehearse(sys.argv[1], os.path.join(folder, "keys"))


if __name__ == "__main__":
    sys.exit(main())
