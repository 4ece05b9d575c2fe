"""Authenticode signing of stewmgr.exe for the release (osslsigncode,
SHA-256), with the settings, the certificate and its chain checked first.

The settings come from the environment, never from the repository:

  STEWMGR_SIGN_CERT           the code-signing certificate (PEM with its
                              chain after it, or DER)
  STEWMGR_SIGN_KEY            its private key (PEM, or DER if unencrypted)
  STEWMGR_SIGN_PASSWORD       the key's password, if it has one
  STEWMGR_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server (optional)
  STEWMGR_SIGN_TIMESTAMP_SECONDS
                              how long its whole answer may take (default 60)
  STEWMGR_SIGN_TIMESTAMP_CA   the roots (PEM) an https timestamp server's
                              certificate must chain to (default: the
                              system's bundle)
  STEWMGR_SIGN_CA             the roots (PEM) the signature must chain to
                              (default: the system's)
  STEWMGR_SIGN_REQUIRED       1: no certificate fails the release

Certificates are judged as Windows judges them: the leaf must be valid
now, allow code signing (its extended key usage, read by OID), allow
digital signatures (its key usage, if it has one), not be a CA, and have an
RSA key of 2048 bits at least; every certificate above it that limits its
usages must allow code signing too, and none has a smaller RSA key; the chain must lead to a root, every
link valid now.  The signed copy is then verified before it is kept.

The password is bytes, and reaches openssl and osslsigncode on their
standard input alone: no command line and no environment holds it.
"""
import base64
import calendar
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import time
import urllib.parse
from collections import namedtuple

from stewtools import children
from stewtools.der import der_items, first, oid_text

TOOL_SECONDS = 60
TIMESTAMP_SECONDS = 60
MAX_TIMESTAMP_SECONDS = 3600
MIN_RSA_BITS = 2048
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
ANY_USAGE = "2.5.29.37.0"
EXTENDED_KEY_USAGE = "2.5.29.37"
KEY_USAGE = "2.5.29.15"
BASIC_CONSTRAINTS = "2.5.29.19"
RSA = "1.2.840.113549.1.1.1"
PKCS7 = "1.2.840.113549.1.7."
PEM_CERTIFICATE = re.compile(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", re.S)
OTHER_SETTINGS = ("STEWMGR_SIGN_PASSWORD", "STEWMGR_SIGN_TIMESTAMP_URL", "STEWMGR_SIGN_TIMESTAMP_SECONDS",
                  "STEWMGR_SIGN_CA", "STEWMGR_SIGN_TIMESTAMP_CA")
# The address space osslsigncode may use while it talks to the timestamp
# server: signing needs some tens of MB; a server that streams without end
# makes it fail there, not fill the memory for as long as the time limit.
SIGNER_MEMORY = 1 << 30
ANSWER_BYTES = 1 << 16  # of the server's answer the release's own query reads at most

Settings = namedtuple("Settings", "cert key password timestamp limit ca timestamp_ca")


class SigningError(Exception):
    """Why nothing was signed, in one line."""


def setting(environ, name):
    return os.fsdecode(environ.get(os.fsencode(name), b""))


def read_settings(environ, password):
    """The signing settings (None: unsigned) from environ, a bytes mapping
    without the password, which comes apart; each wrong one has a message
    of its own."""
    required = setting(environ, "STEWMGR_SIGN_REQUIRED")
    if required not in ("", "0", "1"):
        raise SigningError("STEWMGR_SIGN_REQUIRED: %r is neither 1 (signing required) nor 0" % required)
    cert, key = setting(environ, "STEWMGR_SIGN_CERT"), setting(environ, "STEWMGR_SIGN_KEY")
    if not cert and not key:
        for name in OTHER_SETTINGS:
            if (password if name == "STEWMGR_SIGN_PASSWORD" else setting(environ, name)):
                raise SigningError("%s is set but no certificate is given (STEWMGR_SIGN_CERT and "
                                   "STEWMGR_SIGN_KEY are empty or not set)" % name)
        if required == "1":
            raise SigningError("STEWMGR_SIGN_REQUIRED is 1 but no certificate is given (STEWMGR_SIGN_CERT and "
                               "STEWMGR_SIGN_KEY are empty or not set)")
        return None
    ca = setting(environ, "STEWMGR_SIGN_CA")
    for name, path in (("STEWMGR_SIGN_CERT", cert), ("STEWMGR_SIGN_KEY", key), ("STEWMGR_SIGN_CA", ca or None)):
        check_file(name, path)
    if b"\n" in password or b"\r" in password:
        raise SigningError("STEWMGR_SIGN_PASSWORD holds a line break, which cannot be handed over on a pipe")
    for tool in ("osslsigncode", "openssl"):
        if shutil.which(tool) is None:
            raise SigningError("%s is not installed (Debian: apt-get install %s)" % (tool, tool))
    if ca:
        check_roots(ca)
    timestamp_ca = setting(environ, "STEWMGR_SIGN_TIMESTAMP_CA")
    if timestamp_ca:
        check_file("STEWMGR_SIGN_TIMESTAMP_CA", timestamp_ca)
        try:
            ssl.create_default_context(cafile=timestamp_ca)
        except ssl.SSLError as wrong:
            raise SigningError("STEWMGR_SIGN_TIMESTAMP_CA: %s holds no certificate that OpenSSL can read (%s)"
                               % (timestamp_ca, wrong.reason or wrong)) from None
    return Settings(cert, key, password + b"\n", timestamp_url(setting(environ, "STEWMGR_SIGN_TIMESTAMP_URL")),
                    timestamp_limit(environ), ca or None, timestamp_ca or SYSTEM_ROOTS)


def check_file(name, path):
    if path is None:
        return
    if not path:
        raise SigningError("%s is not set: both the certificate and its key are needed" % name)
    if not os.path.exists(path):
        raise SigningError("%s: no such file: %s" % (name, path))
    if not os.path.isfile(path):
        kind = "a directory" if os.path.isdir(path) else "not a regular file (a pipe or a device?)"
        raise SigningError("%s: %s is %s" % (name, path, kind))


def timestamp_limit(environ):
    text = os.fsencode(setting(environ, "STEWMGR_SIGN_TIMESTAMP_SECONDS"))
    if not text:
        return TIMESTAMP_SECONDS
    if not re.fullmatch(rb"[1-9][0-9]{0,3}", text) or int(text) > MAX_TIMESTAMP_SECONDS:
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_SECONDS: %r is not a whole number of seconds from 1 to %d"
                           % (os.fsdecode(text), MAX_TIMESTAMP_SECONDS))
    return int(text)


def timestamp_url(url):
    """The URL, checked; None when none is given.  One with a user name or
    password is refused: it would go on osslsigncode's command line."""
    if not url:
        return None
    try:
        parts = urllib.parse.urlsplit(url)
        parts.port  # raises ValueError for a port that is not a number
    except ValueError:
        parts = None
    # Read before parsing, so that no URL that fails to parse is printed
    # with its credentials: anything@ before the path, scheme or none.
    if re.match(r"([^/?#@]*//)?[^/?#]*@", url):
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL holds a user name or password, which would go on "
                           "osslsigncode's command line: use a timestamp server that needs none")
    if re.search(r"[\x00-\x1f\x7f]", url):
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL: %s holds a control character" % ascii(url))
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL: %r is not an http:// or https:// URL with a host" % url)
    return url


def check_roots(ca):
    with open(ca, "rb") as f:
        blocks = PEM_CERTIFICATE.findall(f.read())
    if not blocks:
        raise SigningError("STEWMGR_SIGN_CA: %s holds no PEM certificate (-----BEGIN CERTIFICATE-----); "
                           "convert a DER file with: openssl x509 -inform DER -in FILE -out FILE.pem" % ca)
    for block in blocks:
        if call(["openssl", "x509", "-inform", "DER", "-noout"], der_of(block)).returncode != 0:
            raise SigningError("STEWMGR_SIGN_CA: %s holds a certificate that openssl cannot read" % ca)


def pem_of(der):
    return b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der) + b"-----END CERTIFICATE-----\n"


def der_of(block):
    try:
        return base64.b64decode(b"".join(block.split()), validate=True)
    except ValueError:
        return b""


def call(args, secret=b"\n", timeout=TOOL_SECONDS):
    """Runs a tool with the secret (or a bare line) on its stdin."""
    try:
        return children.run(args, stdin=secret, timeout=timeout)
    except subprocess.TimeoutExpired as late:
        raise SigningError("%s did not finish within %d s" % (args[0], timeout)) from late


def openssl(args, stdin=b"\n"):
    """What openssl printed; None when it failed."""
    done = call(["openssl", *args], stdin)
    return done.stdout if done.returncode == 0 and done.stdout else None


def certificates_in(path):
    """The DER certificates of a PEM file (in order) or of a DER one."""
    with open(path, "rb") as f:
        data = f.read()
    blocks = PEM_CERTIFICATE.findall(data)
    return [der_of(block) for block in blocks] if blocks else ([data] if b"-----BEGIN" not in data else [])


def fields_of(der):
    """A certificate's TBS fields: {issuer, subject, extensions} (the names
    as their DER content, the extensions as {dotted OID: value})."""
    fields = list(der_items(first(first(der)[1])[1]))
    if fields and fields[0][0] == 0xA0:
        fields = fields[1:]
    found = {"issuer": fields[2][1], "subject": fields[4][1], "key": fields[5][1], "extensions": {}}
    for tag, content in fields[6:]:
        if tag == 0xA3:
            for _, extension in der_items(first(content)[1]):
                parts = list(der_items(extension))
                if parts and parts[0][0] == 0x06:
                    found["extensions"][oid_text(parts[0][1])] = parts[-1][1]
    return found


def subject_of(der):
    out = openssl(["x509", "-inform", "DER", "-noout", "-subject"], der)
    return out.decode("utf-8", "replace").strip().split("=", 1)[-1].strip() if out else "(unreadable)"


def usages(fields):
    """The extended key usages' OIDs, or None when there is no such extension."""
    value = fields["extensions"].get(EXTENDED_KEY_USAGE)
    return None if value is None else [oid_text(c) for t, c in der_items(first(value)[1]) if t == 0x06]


def rsa_bits(fields):
    """The size of an RSA key, from SubjectPublicKeyInfo { algorithm,
    BIT STRING { RSAPublicKey { modulus, exponent } } }; None for a key of
    another kind."""
    algorithm, key = (content for _, content in der_items(fields["key"]))
    if oid_text(first(algorithm)[1]) != RSA:
        return None
    modulus = first(first(key[1:])[1])[1]
    return int.from_bytes(modulus, "big").bit_length()


def is_ca(fields):
    """basicConstraints { cA BOOLEAN DEFAULT FALSE, ... }"""
    value = fields["extensions"].get(BASIC_CONSTRAINTS)
    if value is None:
        return False
    tag, content = first(value)
    if tag != 0x30:
        raise ValueError("basicConstraints is not a SEQUENCE")
    inner = first(content)
    return inner[0] == 0x01 and inner[1] != b"\x00"


def allows_digital_signature(fields):
    """keyUsage, a BIT STRING whose first bit is digitalSignature; True
    when the certificate has no keyUsage."""
    value = fields["extensions"].get(KEY_USAGE)
    if value is None:
        return True
    tag, content = first(value)
    return tag == 0x03 and len(content) > 1 and bool(content[1] & 0x80)


def when(seconds):
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(seconds))


def check_leaf(cert, der):
    """The leaf's dates, uses and key; its notAfter."""
    name = "STEWMGR_SIGN_CERT: %s (%s)" % (cert, subject_of(der))
    dates = openssl(["x509", "-inform", "DER", "-noout", "-startdate", "-enddate"], der)
    if dates is None:
        raise SigningError("STEWMGR_SIGN_CERT: not a certificate that openssl can read: %s" % cert)
    found = dict(line.split("=", 1) for line in dates.decode().splitlines() if "=" in line)
    not_before, not_after = (calendar.timegm(time.strptime(found[k].strip(), "%b %d %H:%M:%S %Y GMT"))
                             for k in ("notBefore", "notAfter"))
    now = time.time()
    if now < not_before:
        raise SigningError("%s is not valid before %s" % (name, when(not_before)))
    if now > not_after:
        raise SigningError("%s expired on %s" % (name, when(not_after)))
    try:
        fields = fields_of(der)
        ca, listed, bits = is_ca(fields), usages(fields), rsa_bits(fields)
    except (IndexError, ValueError) as wrong:
        raise SigningError("%s: its extensions cannot be read" % name) from wrong
    if ca:
        raise SigningError("%s is a CA certificate; sign with the code-signing certificate that it issued, "
                           "followed by the chain" % name)
    if CODE_SIGNING not in (listed or []):
        raise SigningError("%s is not meant for code signing (extended key usages: %s; codeSigning, %s, is not "
                           "among them)" % (name, ", ".join(listed or []) or "none", CODE_SIGNING))
    if not allows_digital_signature(fields):
        raise SigningError("%s: its key usage does not include digitalSignature" % name)
    if bits is not None and bits < MIN_RSA_BITS:
        raise SigningError("%s has an RSA key of %d bits; code signing needs %d at least" % (name, bits, MIN_RSA_BITS))
    return not_after


def is_pkcs12(data):
    """PFX { version 3, authSafe ContentInfo (a PKCS #7 type), ... }"""
    try:
        tag, content = first(data)
        parts = list(der_items(content))
        return (tag == 0x30 and parts[0] == (0x02, b"\x03") and parts[1][0] == 0x30
                and oid_text(first(parts[1][1])[1]).startswith(PKCS7))
    except (IndexError, ValueError):
        return False


def check_key(settings, cert_der):
    key = settings.key
    with open(key, "rb") as f:
        data = f.read()
    form = "PEM" if b"-----BEGIN" in data else "DER"
    if form == "DER" and is_pkcs12(data):
        raise SigningError("STEWMGR_SIGN_KEY: %s is a PKCS #12 bundle (.pfx, .p12), not a key; take the key and "
                           "the certificate out of it as PEM: openssl pkcs12 -in FILE -nocerts -out KEY.pem, and "
                           "openssl pkcs12 -in FILE -nokeys -out CERT.pem" % key)
    public = openssl(["pkey", "-inform", form, "-in", key, "-pubout", "-passin", "stdin"], settings.password)
    if public is None:
        raise SigningError("STEWMGR_SIGN_KEY: cannot read the private key %s (wrong or missing "
                           "STEWMGR_SIGN_PASSWORD?)" % key)
    if form == "DER" and openssl(["pkey", "-inform", "DER", "-in", key, "-pubout", "-passin", "stdin"]) is None:
        raise SigningError("STEWMGR_SIGN_KEY: %s is an encrypted DER key, which osslsigncode cannot read; "
                           "convert it to an encrypted PEM key: openssl pkey -inform DER -in KEY -out KEY.pem "
                           "-aes256" % key)
    if public != openssl(["x509", "-inform", "DER", "-noout", "-pubkey"], cert_der):
        raise SigningError("the certificate %s does not match the key %s" % (settings.cert, key))


def check_chain(settings, certs):
    """openssl verify over the leaf and the chain after it; then every
    certificate above the leaf that limits its usages must allow code
    signing, as Windows requires."""
    roots = settings.ca or SYSTEM_ROOTS
    command = ["openssl", "verify", "-CAfile", roots] + (["-untrusted", settings.cert] if len(certs) > 1 else [])
    done = call(command, pem_of(certs[0]))
    if done.returncode != 0:
        lines = (done.stdout + done.stderr).decode("utf-8", "replace").splitlines()
        errors = [i for i, line in enumerate(lines) if line.startswith("error ") and " depth lookup" in line]
        why = ("%s: %s" % (lines[errors[0] - 1].strip(), lines[errors[0]].strip()) if errors and errors[0] > 0
               else " ".join(line.strip() for line in lines[-2:]) or "openssl verify failed")
        raise SigningError("STEWMGR_SIGN_CERT: the chain of %s does not lead to %s: %s" % (
            settings.cert, settings.ca or "the system's root certificates", why))
    for der in chain_above(certs, certificates_in(roots)):
        bits = rsa_bits(fields_of(der))
        if bits is not None and bits < MIN_RSA_BITS:
            raise SigningError("STEWMGR_SIGN_CERT: %s, above %s in its chain, has an RSA key of %d bits; code "
                               "signing needs %d at least" % (subject_of(der), settings.cert, bits, MIN_RSA_BITS))
        listed = usages(fields_of(der))
        if listed is not None and CODE_SIGNING not in listed and ANY_USAGE not in listed:
            raise SigningError("STEWMGR_SIGN_CERT: %s, above %s in its chain, does not allow code signing "
                               "(extended key usages: %s), so Windows does not accept the signature"
                               % (subject_of(der), settings.cert, ", ".join(listed) or "none"))


def chain_above(certs, roots):
    """The certificates from the leaf's issuer up to its root, found by
    name among the chain and the roots."""
    pool = certs[1:] + roots
    current, above = fields_of(certs[0]), []
    while current["issuer"] != current["subject"] and len(above) < 10:
        issuer = next((der for der in pool if fields_of(der)["subject"] == current["issuer"]), None)
        if issuer is None:
            break
        above.append(issuer)
        current = fields_of(issuer)
    return above


def check(settings):
    """Everything that can be checked before signing; the leaf's notAfter."""
    certs = certificates_in(settings.cert)
    if not certs:
        raise SigningError("STEWMGR_SIGN_CERT: %s holds no certificate" % settings.cert)
    not_after = check_leaf(settings.cert, certs[0])
    check_key(settings, certs[0])
    try:
        check_chain(settings, certs)
    except (IndexError, ValueError) as wrong:
        raise SigningError("STEWMGR_SIGN_CERT: the chain of %s cannot be read" % settings.cert) from wrong
    return not_after


def ask_timestamp_server(url, query, seconds, cafile=SYSTEM_ROOTS):
    """The HTTP status line the server answers a query with, its whole
    answer within seconds and ANSWER_BYTES, however it trickles or floods;
    None when it answers 200.  An https server's certificate must chain to
    cafile."""
    parts = urllib.parse.urlsplit(url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    deadline = time.monotonic() + seconds
    request = ("POST %s HTTP/1.0\r\nHost: %s\r\nContent-Type: application/timestamp-query\r\n"
               "Content-Length: %d\r\nConnection: close\r\n\r\n"
               % (parts.path or "/", parts.netloc, len(query))).encode() + query
    answer = b""
    try:
        with socket.create_connection((parts.hostname, port), timeout=seconds) as raw, \
                (ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname=parts.hostname)
                 if parts.scheme == "https" else raw) as sock:
            sock.sendall(request)
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return "did not answer within %d s" % seconds
                sock.settimeout(left)
                chunk = sock.recv(65536)
                if not chunk:
                    break
                answer += chunk
                if len(answer) > ANSWER_BYTES:
                    return "answered more than %d bytes, far more than a timestamp" % ANSWER_BYTES
    except socket.timeout:
        return "did not answer within %d s" % seconds
    except OSError as unreachable:
        return "could not be reached (%s)" % unreachable
    status = answer.split(b"\r\n", 1)[0].decode("latin-1")
    if re.fullmatch(r"HTTP/1\.[01] 200\b.*", status):
        return None
    return "answered %r" % status if status.startswith("HTTP/") else "answered no HTTP"


def bound_memory():
    """In the signer, before it starts: SIGNER_MEMORY of address space."""
    resource.setrlimit(resource.RLIMIT_AS, (SIGNER_MEMORY, SIGNER_MEMORY))


def https_options(settings):
    """What tells osslsigncode which roots an https timestamp server's
    certificate must chain to: -HTTPS-CAfile (osslsigncode 2.6 and
    later).  An osslsigncode without it (Debian 12's 2.5) checks the
    server against its own default bundle, the system's: any other is
    refused."""
    if not settings.timestamp.startswith("https://"):
        return []
    usage = call(["osslsigncode", "sign", "--help"])
    if b"-HTTPS-CAfile" in usage.stdout + usage.stderr:
        return ["-HTTPS-CAfile", settings.timestamp_ca]
    if os.path.realpath(settings.timestamp_ca) != os.path.realpath(SYSTEM_ROOTS):
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_CA is %s, but this osslsigncode has no -HTTPS-CAfile (2.6 and "
                           "later have it): it checks an https timestamp server against %s alone"
                           % (settings.timestamp_ca, SYSTEM_ROOTS))
    return []


def sign(settings, exe, signed, description, not_after):
    """Signs exe as signed (a new file), verifies it; lines to print.  On
    any failure no signed file is left."""
    try:
        return sign_and_verify(settings, exe, signed, description, not_after)
    except BaseException:
        if os.path.lexists(signed):
            os.remove(signed)
        raise


def sign_and_verify(settings, exe, signed, description, not_after):
    started = time.monotonic()
    command = ["osslsigncode", "sign", "-certs", settings.cert, "-key", settings.key, "-readpass", "/dev/stdin",
               "-h", "sha256", "-n", description, "-in", exe, "-out", signed]
    limit = TOOL_SECONDS
    if settings.timestamp:
        command[2:2] = ["-ts", settings.timestamp] + https_options(settings)
        limit = settings.limit
    try:
        done = children.run(command, stdin=settings.password, timeout=limit, preexec_fn=bound_memory)
    except subprocess.TimeoutExpired:
        if settings.timestamp:
            raise SigningError("the timestamp server %s did not answer within %d s; nothing signed"
                               % (settings.timestamp, limit)) from None
        raise SigningError("osslsigncode did not finish within %d s; nothing signed" % limit) from None
    if done.returncode != 0 or not os.path.isfile(signed):
        failed_signing(settings, exe, signed, done, limit - (time.monotonic() - started))
    verify(settings, signed)
    lines = ["signed with %s%s" % (settings.cert, ", timestamped by %s" % settings.timestamp
                                   if settings.timestamp else "")]
    if not settings.timestamp:
        lines.append("warning: no timestamp server (STEWMGR_SIGN_TIMESTAMP_URL): the signature stops being "
                     "valid when the certificate expires on %s" % when(not_after))
    return lines


def failed_signing(settings, exe, signed, done, left):
    output = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
    space = os.statvfs(os.path.dirname(os.path.abspath(signed)))
    if space.f_bavail * space.f_frsize < 2 * os.path.getsize(exe) + (1 << 20):
        raise SigningError("no space left on device in %s while signing; nothing signed"
                           % os.path.dirname(os.path.abspath(signed)))
    if settings.timestamp:
        query = openssl(["ts", "-query", "-digest", "0" * 64, "-sha256", "-cert"])
        answer = ask_timestamp_server(settings.timestamp, query or b"", max(int(left), 1), settings.timestamp_ca)
        if answer:
            raise SigningError("the timestamp server %s %s; nothing signed" % (settings.timestamp, answer))
    last = output.splitlines()[-1] if output else "no message"
    raise SigningError("osslsigncode could not sign %s: %s" % (exe, last))


def verify(settings, signed):
    """osslsigncode verify; it ends with status 0 and "Succeeded" even when
    one of its checks (a timestamp for another signature, say) failed."""
    command = ["osslsigncode", "verify", "-in", signed]
    if settings.ca:
        command += ["-CAfile", settings.ca, "-TSA-CAfile", settings.ca]
    done = call(command)
    report = (done.stdout + done.stderr).decode("utf-8", "replace")
    failed = [line.strip() for line in report.splitlines() if "failed" in line.lower() or "error" in line.lower()]
    if done.returncode != 0 or failed:
        raise SigningError("the signed stewmgr.exe does not verify against %s: %s; nothing signed"
                           % (settings.ca or "the system's root certificates",
                              " / ".join(failed) or "osslsigncode verify exited %d" % done.returncode))
