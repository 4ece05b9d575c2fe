#!/usr/bin/env python3
"""Signs stewmgr.exe with Authenticode before the release packs it.

  sign.py --description TEXT EXE

TEXT is the description the signature shows (the project's, from CMake).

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
  STEWMGR_SIGN_CA             the root certificates (PEM) that the signature
                              and its timestamp must chain to (default: the
                              system's bundle)

With neither STEWMGR_SIGN_CERT nor STEWMGR_SIGN_KEY set, EXE stays unsigned
and one line says so.  Otherwise EXE is signed in place, or left as it was
and the exit status is 1 with a message saying why.  Everything that can be
checked before signing is: the certificate must be valid now, be meant for
code signing and not be a CA, and lead, with the chain its file holds, to a
root, every link valid now; the key must be readable by osslsigncode and
belong to the certificate.  What is signed is then verified as Windows
would: the chain to a root, the timestamp's own signature and chain, and
the certificate valid at the signing time; a signature that does not
verify is not kept.

The password is read as bytes and reaches openssl and osslsigncode on
their standard input only: never on a command line, and no child's
environment holds it.
"""
import calendar
import os
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

from stewtools.der import der_items, first, oid_text

OPENSSL_SECONDS = 60
TIMESTAMP_SECONDS = 60
MAX_TIMESTAMP_SECONDS = 3600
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


def ask_timestamp_server(url, limit):
    """After a failed signing: what the timestamp server says to a request
    of its own ("answered HTTP 500 (Refused)"), from the HTTP status itself
    rather than from any osslsigncode's wording; None when it answers it."""
    query = openssl(["ts", "-query", "-digest", "0" * 64, "-sha256", "-cert"])
    if query is None:
        return None
    request = urllib.request.Request(url, data=query, headers={"Content-Type": "application/timestamp-query"})
    try:
        with urllib.request.urlopen(request, timeout=limit) as answer:
            answer.read()
    except urllib.error.HTTPError as refused:
        return "answered HTTP %d (%s)" % (refused.code, refused.reason)
    except (urllib.error.URLError, OSError) as unreachable:
        return "could not be reached (%s)" % getattr(unreachable, "reason", unreachable)
    return None


def when(seconds):
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(seconds))


CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
EXTENDED_KEY_USAGE = "2.5.29.37"
BASIC_CONSTRAINTS = "2.5.29.19"
PKCS7 = "1.2.840.113549.1.7."


def extensions_of(der):
    """The certificate's extensions: {dotted OID: DER value}."""
    tbs = first(first(der)[1])[1]
    found = {}
    for tag, content in der_items(tbs):
        if tag == 0xA3:  # [3] extensions
            for _, extension in der_items(first(content)[1]):
                parts = list(der_items(extension))
                if parts and parts[0][0] == 0x06:
                    found[oid_text(parts[0][1])] = parts[-1][1]
    return found


def form_of(path):
    """PEM or DER, as openssl's -inform names them."""
    with open(path, "rb") as f:
        return "PEM" if b"-----BEGIN" in f.read() else "DER"


def check_certificate(cert):
    """((public key PEM, notAfter), None) for a certificate that can sign
    code now, else (None, what is wrong).  Its uses are read by their OIDs,
    as Windows reads them."""
    form = form_of(cert)
    public = openssl(["x509", "-inform", form, "-in", cert, "-noout", "-pubkey"])
    der = openssl(["x509", "-inform", form, "-in", cert, "-outform", "DER"])
    if public is None or der is None:
        return None, "STEWMGR_SIGN_CERT: not a certificate that openssl can read: %s" % cert
    not_before, not_after = certificate_dates(form, cert)
    now = time.time()
    if now < not_before:
        return None, "STEWMGR_SIGN_CERT: the certificate %s is not valid before %s" % (cert, when(not_before))
    if now > not_after:
        return None, "STEWMGR_SIGN_CERT: the certificate %s expired on %s" % (cert, when(not_after))
    try:
        extensions = extensions_of(der)
        constraints = list(der_items(first(extensions.get(BASIC_CONSTRAINTS, b""))[1]))
        usages = [oid_text(c) for t, c in der_items(first(extensions.get(EXTENDED_KEY_USAGE, b""))[1]) if t == 0x06]
    except (IndexError, ValueError):
        return None, "STEWMGR_SIGN_CERT: cannot read the extensions of the certificate %s" % cert
    if constraints and constraints[0][0] == 0x01 and constraints[0][1] != b"\x00":
        return None, ("STEWMGR_SIGN_CERT: %s is a CA certificate; sign with the code-signing certificate "
                      "that it issued, followed by the chain" % cert)
    if CODE_SIGNING not in usages:
        return None, ("STEWMGR_SIGN_CERT: %s is not meant for code signing (extended key usages: %s; codeSigning, "
                      "%s, is not among them)" % (cert, ", ".join(usages) or "none", CODE_SIGNING))
    return (public, not_after), None


def is_pkcs12(data):
    """PFX { version 3, authSafe ContentInfo (a PKCS #7 type), ... }"""
    try:
        tag, content = first(data)
        parts = list(der_items(content))
        return (tag == 0x30 and parts[0] == (0x02, b"\x03") and parts[1][0] == 0x30
                and oid_text(first(parts[1][1])[1]).startswith(PKCS7))
    except (IndexError, ValueError):
        return False


def check_key(key, secret):
    """(public key PEM, None), or (None, what is wrong)."""
    form = form_of(key)
    if form == "DER":
        with open(key, "rb") as f:
            bundle = is_pkcs12(f.read())
        if bundle:
            return None, ("STEWMGR_SIGN_KEY: %s is a PKCS #12 bundle (.pfx, .p12), not a key; take the key and the "
                          "certificate out of it as PEM: openssl pkcs12 -in FILE -nocerts -out KEY.pem, and "
                          "openssl pkcs12 -in FILE -nokeys -out CERT.pem" % key)
    public = openssl(["pkey", "-inform", form, "-in", key, "-pubout", "-passin", "stdin"], secret)
    if public is None:
        return None, "STEWMGR_SIGN_KEY: cannot read the private key %s (wrong or missing STEWMGR_SIGN_PASSWORD?)" % key
    if form == "DER" and openssl(["pkey", "-inform", "DER", "-in", key, "-pubout", "-passin", "stdin"]) is None:
        # Only its password opens it: osslsigncode reads encrypted keys in
        # PEM alone.
        return None, ("STEWMGR_SIGN_KEY: %s is an encrypted DER key, which osslsigncode cannot read; convert it "
                      "to an encrypted PEM key: openssl pkey -inform DER -in KEY -out KEY.pem -aes256" % key)
    return public, None


def check_chain(cert, ca):
    """None when the certificate, with the chain its file holds after it,
    leads to a root (STEWMGR_SIGN_CA, else the system's), every link valid
    now; else which certificate is wrong, and how."""
    form = form_of(cert)
    leaf = openssl(["x509", "-inform", form, "-in", cert])
    command = ["openssl", "verify"] + (["-CAfile", ca] if ca else []) + (["-untrusted", cert] if form == "PEM" else [])
    done = call(command, leaf)
    if done is not None and done[0] == 0:
        return None
    lines = [] if done is None else (done[1] + done[2]).decode("utf-8", "replace").splitlines()
    errors = [i for i, line in enumerate(lines) if line.startswith("error ") and " depth lookup" in line]
    why = ("%s: %s" % (lines[errors[0] - 1].strip(), lines[errors[0]].strip()) if errors and errors[0] > 0
           else "openssl verify failed")
    return "STEWMGR_SIGN_CERT: the chain of %s does not lead to %s: %s" % (
        cert, ca or "the system's root certificates", why)


def timestamp_limit():
    """STEWMGR_SIGN_TIMESTAMP_SECONDS, checked by main(), or the default."""
    return int(os.environ.get("STEWMGR_SIGN_TIMESTAMP_SECONDS") or TIMESTAMP_SECONDS)


def ended(number, _frame):
    """Ends sign.py the Python way, so that subprocess.run ends its child
    (osslsigncode, openssl) before sign.py goes."""
    raise SystemExit(128 + number)


def main(argv):
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, ended)
    if len(argv) != 4 or argv[1] != "--description":
        return fail("usage: sign.py --description TEXT EXE")
    description, exe = argv[2], argv[3]
    cert = os.environ.get("STEWMGR_SIGN_CERT", "")
    key = os.environ.get("STEWMGR_SIGN_KEY", "")
    password = os.environb.get(b"STEWMGR_SIGN_PASSWORD", b"")
    timestamp = os.environ.get("STEWMGR_SIGN_TIMESTAMP_URL", "")
    required = os.environ.get("STEWMGR_SIGN_REQUIRED", "") not in ("", "0")
    ca = os.environ.get("STEWMGR_SIGN_CA", "")
    if not cert and not key:
        # A signing setting without a certificate is a misspelt or lost one,
        # not a wish for an unsigned release.
        for variable in (b"STEWMGR_SIGN_PASSWORD", b"STEWMGR_SIGN_TIMESTAMP_URL", b"STEWMGR_SIGN_TIMESTAMP_SECONDS",
                         b"STEWMGR_SIGN_CA"):
            if os.environb.get(variable):
                return fail("%s is set but no certificate is given (STEWMGR_SIGN_CERT, STEWMGR_SIGN_KEY are empty "
                            "or not set)" % variable.decode())
        if required:
            return fail("STEWMGR_SIGN_REQUIRED is set but no certificate is given (STEWMGR_SIGN_CERT, "
                        "STEWMGR_SIGN_KEY are empty or not set)")
        print("stewmgr.exe is not signed: no certificate given (STEWMGR_SIGN_CERT, STEWMGR_SIGN_KEY)")
        return 0
    for variable, path in (("STEWMGR_SIGN_CERT", cert), ("STEWMGR_SIGN_KEY", key), ("STEWMGR_SIGN_CA", ca or None)):
        if path is None:
            continue
        if not path:
            return fail("%s is not set: both the certificate and its key are needed" % variable)
        if not os.path.exists(path):
            return fail("%s: no such file: %s" % (variable, path))
        if not os.path.isfile(path):
            kind = "a directory" if os.path.isdir(path) else "not a regular file (a pipe or a device?)"
            return fail("%s: %s is %s" % (variable, path, kind))
    limit_text = os.environ.get("STEWMGR_SIGN_TIMESTAMP_SECONDS")
    if limit_text is not None and not (limit_text.isdigit() and 0 < int(limit_text) <= MAX_TIMESTAMP_SECONDS):
        return fail("STEWMGR_SIGN_TIMESTAMP_SECONDS: %r is not a whole number of seconds from 1 to %d"
                    % (limit_text, MAX_TIMESTAMP_SECONDS))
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
    wrong = check_chain(cert, ca)
    if wrong:
        return fail(wrong)

    signed = exe + ".signed"
    try:
        return sign(exe, signed, cert, key, secret, description, timestamp, ca, not_after)
    finally:
        if os.path.exists(signed):
            os.remove(signed)


def sign(exe, signed, cert, key, secret, description, timestamp, ca, not_after):
    """Signs exe through signed (its signed copy), verifies the copy and
    puts it in exe's place; the exit status."""
    command = ["osslsigncode", "sign", "-certs", cert, "-key", key, "-readpass", "/dev/stdin", "-h", "sha256",
               "-n", description, "-in", exe, "-out", signed]
    limit = OPENSSL_SECONDS
    if timestamp:
        command[2:2] = ["-ts", timestamp]
        limit = timestamp_limit()
    done = call(command, secret, timeout=limit)
    if done is None or done[0] != 0 or not os.path.isfile(signed):
        if done is None:
            if timestamp:
                return fail("the timestamp server %s did not answer within %d s; nothing signed" % (timestamp, limit))
            return fail("osslsigncode did not finish within %d s; nothing signed" % limit)
        output = (done[1] + done[2]).decode("utf-8", "replace")
        answer = timestamp and ask_timestamp_server(timestamp, limit)
        if answer:
            return fail("the timestamp server %s %s; nothing signed" % (timestamp, answer))
        sys.stderr.write(output)
        return fail("osslsigncode could not sign %s%s" % (exe, " (timestamp server %s)" % timestamp
                                                          if timestamp else ""))
    verify = ["osslsigncode", "verify", "-in", signed]
    if ca:
        verify += ["-CAfile", ca, "-TSA-CAfile", ca]
    done = call(verify)
    # osslsigncode ends with status 0 and "Succeeded" even when one of its
    # checks (a timestamp for another signature, say) printed "failed".
    report = "" if done is None else (done[1] + done[2]).decode("utf-8", "replace")
    failed = [line.strip() for line in report.splitlines() if "failed" in line.lower()]
    if done is None or done[0] != 0 or failed:
        sys.stderr.write(report)
        return fail("the signed stewmgr.exe does not verify against %s (the chain of %s, the timestamp or the time "
                    "of signing); nothing signed" % (ca or "the system's root certificates", cert))
    os.replace(signed, exe)
    print("stewmgr.exe signed with %s%s" % (cert, ", timestamped by %s" % timestamp if timestamp else ""))
    if not timestamp:
        print("sign: warning: no timestamp server (STEWMGR_SIGN_TIMESTAMP_URL): the signature stops being "
              "valid when the certificate expires on %s" % when(not_after))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
