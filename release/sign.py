#!/usr/bin/env python3
"""Signs stewmgr.exe with Authenticode before the release packs it.

  sign.py EXE

The certificate and its key come from the environment, never from the
repository:

  STEWMGR_SIGN_CERT           the code-signing certificate (PEM or DER;
                              a PEM file holds it first, then its chain)
  STEWMGR_SIGN_KEY            its private key (PEM, or DER if unencrypted)
  STEWMGR_SIGN_PASSWORD       the key's password, if it has one
  STEWMGR_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server (optional)
  STEWMGR_SIGN_TIMESTAMP_SECONDS
                              how long the timestamp server may take
                              (default 60)
  STEWMGR_SIGN_REQUIRED       1: no certificate is a failure, not an
                              unsigned release

With neither STEWMGR_SIGN_CERT nor STEWMGR_SIGN_KEY set, EXE stays unsigned
and one line says so.  Otherwise EXE is signed in place, or left as it was
and the exit status is 1 with a message saying why.  Everything that can be
checked before signing is: the certificate must be valid now, be meant for
code signing and not be a CA; the key must be readable by osslsigncode and
belong to the certificate.

The password is read as bytes and reaches openssl and osslsigncode on
their standard input only: never on a command line, and no child's
environment holds it.
"""
import calendar
import os
import re
import shutil
import subprocess
import sys
import time

DESCRIPTION = "Velorin ORVA Program Guide services manager"
OPENSSL_SECONDS = 60
TIMESTAMP_SECONDS = 60
SECRET_VARIABLES = (b"STEWMGR_SIGN_PASSWORD",)


def fail(text):
    print("sign: %s" % text, file=sys.stderr)
    return 1


def child_environment():
    """This process's environment without the secrets."""
    return {k: v for k, v in os.environb.items() if k not in SECRET_VARIABLES}


def call(args, secret=b"\n", timeout=OPENSSL_SECONDS):
    """Runs a tool with the secret on its stdin; (status, stdout, stderr),
    or None when it ran past the time limit and was ended."""
    try:
        done = subprocess.run(args, input=secret, capture_output=True, timeout=timeout, env=child_environment())
    except subprocess.TimeoutExpired:
        return None
    return done.returncode, done.stdout, done.stderr


def openssl(args, secret=b"\n"):
    """What openssl printed on stdout, or None when it failed."""
    done = call(["openssl", *args], secret)
    return done[1] if done is not None and done[0] == 0 and done[1] else None


def certificate_dates(form, cert):
    """(notBefore, notAfter) as seconds since the epoch."""
    out = openssl(["x509", "-inform", form, "-in", cert, "-noout", "-startdate", "-enddate"]).decode()
    dates = dict(line.split("=", 1) for line in out.splitlines() if "=" in line)
    return tuple(calendar.timegm(time.strptime(dates[k].strip(), "%b %d %H:%M:%S %Y GMT"))
                 for k in ("notBefore", "notAfter"))


def when(seconds):
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(seconds))


def check_certificate(cert):
    """((public key PEM, notAfter), None) for a certificate that can sign
    code now, else (None, what is wrong)."""
    form, public = "PEM", openssl(["x509", "-in", cert, "-noout", "-pubkey"])
    if public is None:
        form, public = "DER", openssl(["x509", "-inform", "DER", "-in", cert, "-noout", "-pubkey"])
    if public is None:
        return None, "STEWMGR_SIGN_CERT: not a certificate that openssl can read: %s" % cert
    not_before, not_after = certificate_dates(form, cert)
    now = time.time()
    if now < not_before:
        return None, "STEWMGR_SIGN_CERT: the certificate %s is not valid before %s" % (cert, when(not_before))
    if now > not_after:
        return None, "STEWMGR_SIGN_CERT: the certificate %s expired on %s" % (cert, when(not_after))
    extensions = openssl(["x509", "-inform", form, "-in", cert, "-noout", "-ext",
                          "basicConstraints,extendedKeyUsage"]) or b""
    text = extensions.decode("utf-8", "replace")
    if re.search(r"\bCA:TRUE\b", text):
        return None, ("STEWMGR_SIGN_CERT: %s is a CA certificate; sign with the code-signing certificate "
                            "that it issued, followed by the chain" % cert)
    if "Code Signing" not in text:
        return None, ("STEWMGR_SIGN_CERT: %s is not meant for code signing (no extended key usage "
                            "codeSigning)" % cert)
    return (public, not_after), None


def check_key(key, secret):
    """(public key PEM, None), or (None, what is wrong)."""
    with open(key, "rb") as f:
        pem = b"-----BEGIN" in f.read()
    form = "PEM" if pem else "DER"
    public = openssl(["pkey", "-inform", form, "-in", key, "-pubout", "-passin", "stdin"], secret)
    if public is None:
        return None, "STEWMGR_SIGN_KEY: cannot read the private key %s (wrong or missing STEWMGR_SIGN_PASSWORD?)" % key
    if not pem and openssl(["pkey", "-inform", "DER", "-in", key, "-pubout", "-passin", "stdin"]) is None:
        # Only its password opens it: osslsigncode reads encrypted keys in
        # PEM alone.
        return None, ("STEWMGR_SIGN_KEY: %s is an encrypted DER key, which osslsigncode cannot read; convert it "
                      "to an encrypted PEM key: openssl pkey -inform DER -in KEY -out KEY.pem -aes256" % key)
    return public, None


def timestamp_limit():
    text = os.environ.get("STEWMGR_SIGN_TIMESTAMP_SECONDS", "")
    return int(text) if text.isdigit() and int(text) > 0 else TIMESTAMP_SECONDS


def main(argv):
    if len(argv) != 2:
        return fail("usage: sign.py EXE")
    exe = argv[1]
    cert = os.environ.get("STEWMGR_SIGN_CERT", "")
    key = os.environ.get("STEWMGR_SIGN_KEY", "")
    password = os.environb.get(b"STEWMGR_SIGN_PASSWORD", b"")
    timestamp = os.environ.get("STEWMGR_SIGN_TIMESTAMP_URL", "")
    required = os.environ.get("STEWMGR_SIGN_REQUIRED", "") not in ("", "0")
    if not cert and not key:
        if required:
            return fail("STEWMGR_SIGN_REQUIRED is set but no certificate is given (STEWMGR_SIGN_CERT, "
                        "STEWMGR_SIGN_KEY are empty or not set)")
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
    if b"\n" in password or b"\r" in password:
        return fail("STEWMGR_SIGN_PASSWORD holds a line break, which cannot be handed over on a pipe")

    # Each fault gets a message of its own, before anything is signed.
    secret = password + b"\n"
    certificate, wrong = check_certificate(cert)
    if wrong:
        return fail(wrong)
    key_public, wrong = check_key(key, secret)
    if wrong:
        return fail(wrong)
    cert_public, not_after = certificate
    if cert_public != key_public:
        return fail("the certificate %s does not match the key %s" % (cert, key))

    signed = exe + ".signed"
    command = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-readpass", "/dev/stdin", "-h", "sha256",
               "-n", DESCRIPTION, "-in", exe, "-out", signed]
    limit = OPENSSL_SECONDS
    if timestamp:
        command[2:2] = ["-ts", timestamp]
        limit = timestamp_limit()
    done = call(command, secret, timeout=limit)
    if done is None or done[0] != 0 or not os.path.isfile(signed):
        if os.path.exists(signed):
            os.remove(signed)
        if done is None:
            if timestamp:
                return fail("the timestamp server %s did not answer within %d s; nothing signed" % (timestamp, limit))
            return fail("osslsigncode did not finish within %d s; nothing signed" % limit)
        output = (done[1] + done[2]).decode("utf-8", "replace")
        answer = re.search(r"code=(\d+), reason=([^\n]*)", output)
        if timestamp and answer:
            return fail("the timestamp server %s answered HTTP %s (%s); nothing signed"
                        % (timestamp, answer.group(1), answer.group(2).strip()))
        sys.stderr.write(output)
        return fail("osslsigncode could not sign %s%s" % (exe, " (timestamp server %s)" % timestamp
                                                          if timestamp else ""))
    os.replace(signed, exe)
    print("stewmgr.exe signed with %s%s" % (cert, ", timestamped by %s" % timestamp if timestamp else ""))
    if not timestamp:
        print("sign: warning: no timestamp server (STEWMGR_SIGN_TIMESTAMP_URL): the signature stops being "
              "valid when the certificate expires on %s" % when(not_after))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
