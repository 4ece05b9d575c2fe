#!/usr/bin/env python3
"""Checks the image check itself: the built stewmgr.exe passes, signed
with SHA-256 too, and each doctored copy of it fails with the check that
is meant to catch it.

  check_doctored.py FOLDER STEWMGR_EXE -- CHECK_EXE ARGUMENTS...

FOLDER gets the copies; CHECK_EXE ARGUMENTS is the image check's command
line without the exe.
"""
import os
import shutil
import struct
import subprocess
import sys

TIMEOUT = 120


def run(args, **options):
    return subprocess.run(args, capture_output=True, timeout=TIMEOUT, **options)


def cut_short(data, _folder):
    return data[:-512]


def machine_i386(data, _folder):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return data[:pe + 4] + struct.pack("<H", 0x14C) + data[pe + 6:]


def requires_administrator(data, _folder):
    """The manifest asks for elevation; its comment gives up as many bytes,
    so that the resource keeps its size."""
    old, new = b'level="asInvoker"', b'level="requireAdministrator"'
    at, comment = data.index(old), data.index(b"<!-- ") + 5
    grown = len(new) - len(old)
    if comment > at:
        raise ValueError("the manifest's comment is not before its execution level")
    return data[:comment] + data[comment + grown:at] + new + data[at + len(old):]


def imports_unflushed_exit(data, _folder):
    """abort, imported from msvcrt.dll, renamed to _exit (the same length)."""
    if data.count(b"abort\0") != 1:
        raise ValueError("no single import named abort to rename")
    return data.replace(b"abort\0", b"_exit\0")


def signed_with(digest):
    def doctor(data, folder):
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        if not os.path.exists(cert):
            done = run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", key, "-out", cert,
                        "-days", "2", "-subj", "/CN=stewmgr image check test", "-addext",
                        "extendedKeyUsage=codeSigning"])
            if done.returncode != 0:
                raise ValueError("openssl: %s" % done.stderr.decode("utf-8", "replace"))
        plain, signed = os.path.join(folder, "plain.exe"), os.path.join(folder, "signed-%s.exe" % digest)
        with open(plain, "wb") as f:
            f.write(data)
        done = run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-h", digest, "-in", plain, "-out", signed])
        if done.returncode != 0:
            raise ValueError("osslsigncode: %s" % (done.stdout + done.stderr).decode("utf-8", "replace"))
        with open(signed, "rb") as f:
            return f.read()
    return doctor


# (what, how the copy is made, what the check must say; None: it passes)
CASES = [
    ("the exe as built", lambda data, _folder: data, None),
    ("signed with SHA-256", signed_with("sha256"), None),
    ("its last 512 bytes cut off", cut_short, "lies beyond the end of the file"),
    ("a 32-bit x86 machine type", machine_i386, "machine 0x14C, not x64"),
    ("a manifest that asks for elevation", requires_administrator, "requestedExecutionLevel must be asInvoker"),
    ("an _exit import", imports_unflushed_exit, "imports ['_exit']: an exit that skips the flush"),
    ("signed with SHA-1", signed_with("sha1"), "the signature's digests are SHA-1, not SHA-256 alone"),
]


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        print("usage: check_doctored.py FOLDER STEWMGR_EXE -- CHECK_EXE ARGUMENTS...", file=sys.stderr)
        return 2
    folder, exe, check = argv[1], argv[2], argv[4:]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for tool in ("openssl", "osslsigncode"):
        if shutil.which(tool) is None:
            print("check_doctored: %s is not installed (tools/install-deps installs it)" % tool)
            return 1
    with open(exe, "rb") as f:
        built = f.read()
    failed = 0
    for number, (label, doctor, message) in enumerate(CASES):
        failures = []
        try:
            copy = doctor(built, folder)
        except ValueError as wrong:
            copy, failures = None, ["cannot make the copy: %s" % wrong]
        if copy is not None:
            path = os.path.join(folder, "copy-%d.exe" % number)
            with open(path, "wb") as f:
                f.write(copy)
            done = run([*check, path])
            output = (done.stdout + done.stderr).decode("utf-8", "replace")
            if message is None and done.returncode != 0:
                failures.append("the check fails it:\n%s" % output)
            if message is not None and (done.returncode == 0 or message not in output):
                failures.append("the check exits %d without saying %r:\n%s" % (done.returncode, message, output))
        print("%s image check: %s: %s" % ("FAIL" if failures else "ok  ", label,
                                           "passes" if message is None else "fails"))
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
