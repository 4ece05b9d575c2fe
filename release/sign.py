#!/usr/bin/env python3
"""Signs stewmgr.exe with Authenticode before the release packs it.

  sign.py EXE

The certificate and its key come from the environment, never from the
repository:

  STEWMGR_SIGN_CERT           the code-signing certificate (PEM or DER;
                              a PEM file may hold the chain after it)
  STEWMGR_SIGN_KEY            its private key (PEM or DER)
  STEWMGR_SIGN_PASSWORD       the key's password, if it has one
  STEWMGR_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server (optional)

With neither STEWMGR_SIGN_CERT nor STEWMGR_SIGN_KEY set, EXE stays unsigned
and one line says so.  Otherwise EXE is signed in place, or left as it was
and the exit status is 1 with a message saying why.  The password reaches
osslsigncode on a pipe, not on its command line.
"""
import os
import shutil
import subprocess
import sys

DESCRIPTION = "Velorin ORVA Program Guide services manager"
TIMEOUT = 300


def fail(text):
    print("sign: %s" % text, file=sys.stderr)
    return 1


def public_key(args, secret=None):
    """The PEM public key that openssl reads from a certificate or a key,
    or None when it cannot read it."""
    try:
        done = subprocess.run(["openssl", *args], input=secret, capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None
    return done.stdout if done.returncode == 0 and done.stdout else None


def main(argv):
    if len(argv) != 2:
        return fail("usage: sign.py EXE")
    exe = argv[1]
    cert = os.environ.get("STEWMGR_SIGN_CERT", "")
    key = os.environ.get("STEWMGR_SIGN_KEY", "")
    password = os.environ.get("STEWMGR_SIGN_PASSWORD", "")
    timestamp = os.environ.get("STEWMGR_SIGN_TIMESTAMP_URL", "")
    if not cert and not key:
        print("stewmgr.exe is not signed: no certificate given (STEWMGR_SIGN_CERT, STEWMGR_SIGN_KEY)")
        return 0
    for variable, path in (("STEWMGR_SIGN_CERT", cert), ("STEWMGR_SIGN_KEY", key)):
        if not path:
            return fail("%s is not set: both the certificate and its key are needed" % variable)
        if not os.path.isfile(path):
            return fail("%s: no such file: %s" % (variable, path))
    for tool in ("osslsigncode", "openssl"):
        if shutil.which(tool) is None:
            return fail("%s is not installed (Debian: apt-get install %s)" % (tool, tool))

    # Each fault gets a message of its own: the certificate, the key (with
    # its password) and whether they belong together are checked first.
    secret = password.encode() + b"\n"
    cert_key = (public_key(["x509", "-in", cert, "-noout", "-pubkey"])
                or public_key(["x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey"]))
    if cert_key is None:
        return fail("STEWMGR_SIGN_CERT: not a certificate that openssl can read: %s" % cert)
    key_key = public_key(["pkey", "-in", key, "-pubout", "-passin", "stdin"], secret)
    if key_key is None:
        return fail("STEWMGR_SIGN_KEY: cannot read the private key %s (wrong or missing STEWMGR_SIGN_PASSWORD?)"
                    % key)
    if cert_key != key_key:
        return fail("the certificate %s does not match the key %s" % (cert, key))

    signed = exe + ".signed"
    command = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-readpass", "/dev/stdin", "-h", "sha256",
               "-n", DESCRIPTION, "-in", exe, "-out", signed]
    if timestamp:
        command[2:2] = ["-ts", timestamp]
    try:
        done = subprocess.run(command, input=secret, capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        done = None
    if done is None or done.returncode != 0 or not os.path.isfile(signed):
        if os.path.exists(signed):
            os.remove(signed)
        if done is not None:
            sys.stderr.buffer.write(done.stdout + done.stderr)
        return fail("osslsigncode could not sign %s%s" % (exe, " (timestamp server %s)" % timestamp
                                                          if timestamp else ""))
    os.replace(signed, exe)
    print("stewmgr.exe signed with %s%s" % (cert, ", timestamped by %s" % timestamp if timestamp else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
