"""Authenticode signing of stewmgr.exe for the release (osslsigncode,
SHA-256), with the settings, the certificate and its chain checked first.

The settings come from the environment, never from the repository:

  STEWMGR_SIGN_CERT           the code-signing certificate (PEM with its
                              chain after it, or DER)
  STEWMGR_SIGN_KEY            its private key (PEM, or DER if unencrypted)
  STEWMGR_SIGN_PASSWORD       the key's password, if it has one
  STEWMGR_SIGN_TIMESTAMP_URL  an RFC 3161 timestamp server (optional, but
                              required with STEWMGR_SIGN_REQUIRED=1)
  STEWMGR_SIGN_TIMESTAMP_SECONDS
                              how long its whole answer may take (default 60)
  STEWMGR_SIGN_TIMESTAMP_CA   the roots (PEM) an https timestamp server's
                              certificate must chain to (default: the
                              system's bundle)
  STEWMGR_SIGN_CA             the roots (PEM) the signature must chain to
                              (default: the system's)
  STEWMGR_SIGN_REQUIRED       1: no certificate or no timestamp server
                              fails the release

Certificates are judged as Windows judges them, their fields read with
python3-cryptography.  The leaf must be valid now, list code signing among
its extended key usages (no such extension is refused too), allow digital
signatures (its key usage, if it has one) and not be a CA.  The chain is
the one openssl verify builds from the leaf, the certificates after it in
STEWMGR_SIGN_CERT and the self-signed roots of STEWMGR_SIGN_CA (or the
system's): every link valid now and below the root from the certificate
file, so that the signature carries it.  On every certificate of that
chain, the root included: an RSA (or RSA-PSS) key of 2048 bits at least or
an EC key on P-256, P-384 or P-521; no MD5 or SHA-1 signature (the root's
own aside); no lifetime-signing usage; above the leaf, extended key usages,
where listed, that name code signing and not anyExtendedKeyUsage.  The
signed copy is then verified before it is kept.

The password is bytes, and reaches openssl and osslsigncode on their
standard input alone: no command line and no environment holds it.

OpenSSL's security levels are not used for the chain: these rules are
stricter (level 2 lets secp256k1 and brainpool keys through) and each
names what it refuses.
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
import tempfile
import time
import urllib.parse
import warnings
from collections import namedtuple

from cryptography import x509
from cryptography.exceptions import UnsupportedAlgorithm
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, rsa

from stewtools import children
from stewtools.der import der_items, first, oid_text

TOOL_SECONDS = 60
TIMESTAMP_SECONDS = 60
MAX_TIMESTAMP_SECONDS = 3600
STATUS_BYTES = 8192  # of a timestamp server's answer, for its status line
MIN_RSA_BITS = 2048
SYSTEM_ROOTS = "/etc/ssl/certs/ca-certificates.crt"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
ANY_USAGE = "2.5.29.37.0"
LIFETIME_SIGNING = "1.3.6.1.4.1.311.10.3.13"
RSA_PSS = "1.2.840.113549.1.1.10"
CURVES = ("secp256r1", "secp384r1", "secp521r1")  # P-256, P-384, P-521
WEAK_DIGESTS = {"md5": "MD5", "sha1": "SHA-1"}
# What python3-cryptography raises for a certificate it cannot read, at
# once or when its extensions are read.
UNREADABLE = (ValueError, x509.DuplicateExtension, x509.UnsupportedGeneralNameType)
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


CONTROL = re.compile(r"[\x00-\x1f\x7f]")


class SigningError(Exception):
    """Why nothing was signed, in one line: a control character in it (a
    line break in a file's name, say) is written as its escape."""

    def __str__(self):
        return CONTROL.sub(lambda found: repr(found.group())[1:-1], super().__str__())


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
    timestamp = timestamp_url(setting(environ, "STEWMGR_SIGN_TIMESTAMP_URL"))
    if required == "1" and timestamp is None:
        raise SigningError("STEWMGR_SIGN_REQUIRED is 1 but no timestamp server is given (STEWMGR_SIGN_TIMESTAMP_URL): "
                           "without a timestamp the signature stops being valid when the certificate expires")
    return Settings(cert, key, password + b"\n", timestamp, timestamp_limit(environ), ca or None,
                    timestamp_ca or SYSTEM_ROOTS)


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
    # urlsplit drops tabs and line breaks without a word, and osslsigncode
    # would be given the URL with them.
    if re.search(r"[\x00-\x1f\x7f]", url):
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL: %s holds a control character" % ascii(url))
    if parts is None or parts.scheme not in ("http", "https") or not parts.hostname:
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL: %r is not an http:// or https:// URL with a host" % url)
    try:
        parts.hostname.encode("idna")  # what the resolver is asked: no empty label, none over 63 letters
    except UnicodeError:
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL: %r is not a host name" % parts.hostname) from None
    if " " in url:  # a URL has none: written as %20
        raise SigningError("STEWMGR_SIGN_TIMESTAMP_URL: %r holds a blank (write it as %%20)" % url)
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


def certificate(der):
    """The certificate of DER bytes (python3-cryptography); ValueError when
    it cannot be read.  What it finds odd but reads (a negative serial
    number in an old root) is no warning on the release's output."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return x509.load_der_x509_certificate(der)


# Names as "CN = a, O = b" from every OpenSSL: 3.0's default, which later
# ones replaced with "CN=a, O=b".
NAMES = ["-nameopt", "oneline"]


def subject_of(der):
    out = openssl(["x509", "-inform", "DER", "-noout", "-subject", *NAMES], der)
    return out.decode("utf-8", "replace").strip().split("=", 1)[-1].strip() if out else "(unreadable)"


def extension(cert, kind):
    try:
        return cert.extensions.get_extension_for_class(kind).value
    except x509.ExtensionNotFound:
        return None


def usages(cert):
    """The extended key usages' dotted OIDs, or None when there is no such
    extension."""
    value = extension(cert, x509.ExtendedKeyUsage)
    return None if value is None else [oid.dotted_string for oid in value]


def valid_from_to(cert):
    """notBefore and notAfter in seconds since the epoch."""
    if hasattr(cert, "not_valid_before_utc"):  # the naive ones are deprecated there
        return cert.not_valid_before_utc.timestamp(), cert.not_valid_after_utc.timestamp()
    return (calendar.timegm(cert.not_valid_before.utctimetuple()),
            calendar.timegm(cert.not_valid_after.utctimetuple()))


def key_problem(cert, der):
    """Why Windows would not verify a signature made with the certificate's
    key; None when it would."""
    try:
        key = cert.public_key()
    except (UnsupportedAlgorithm, ValueError):
        return "has a key that Windows does not verify (%s)" % key_name(der)
    if isinstance(key, rsa.RSAPublicKey):  # RSA-PSS keys read as RSA too
        if key.key_size < MIN_RSA_BITS:
            return "has an RSA key of %d bits; code signing needs %d at least" % (key.key_size, MIN_RSA_BITS)
        return None
    if isinstance(key, ec.EllipticCurvePublicKey):
        if key.curve.name in CURVES:
            return None
        return "has an EC key on %s; Windows verifies P-256, P-384 and P-521 only" % key.curve.name
    kinds = ((dsa.DSAPublicKey, "DSA"), (ed25519.Ed25519PublicKey, "Ed25519"), (ed448.Ed448PublicKey, "Ed448"))
    kind = next((name for cls, name in kinds if isinstance(key, cls)), key_name(der))
    return "has a key of type %s; Windows verifies RSA keys and EC keys on P-256, P-384 and P-521 only" % kind


def key_name(der):
    """What openssl calls a key that python3-cryptography cannot read: its
    curve, or the first line of its description."""
    public = openssl(["x509", "-inform", "DER", "-noout", "-pubkey"], der)
    text = openssl(["pkey", "-pubin", "-noout", "-text_pub"], public) if public else None
    lines = text.decode("utf-8", "replace").splitlines() if text else []
    curve = [line.split(":", 1)[1].strip() for line in lines if line.startswith("ASN1 OID:")]
    return (curve or [line.strip() for line in lines[:1]] or ["a key openssl cannot read either"])[0]


def digest_problem(cert, der):
    """Why Windows would not accept the signature on the certificate; None
    when it would."""
    oid = cert.signature_algorithm_oid.dotted_string
    try:
        algorithm = cert.signature_hash_algorithm
        digest = algorithm.name if algorithm is not None else None
    except UnsupportedAlgorithm:
        digest = pss_digest(der) if oid == RSA_PSS else None
    if digest is None:
        return "is signed with %s, an algorithm Windows does not verify" % oid
    if digest in WEAK_DIGESTS:
        return "is signed with %s, a digest too weak for Windows to accept" % WEAK_DIGESTS[digest]
    return None


def pss_digest(der):
    """The digest of an RSA-PSS signature, from openssl (python3-cryptography
    before 41 does not give its parameters); only the signature is printed."""
    text = openssl(["x509", "-inform", "DER", "-noout", "-text", "-certopt",
                    "no_header,no_version,no_serial,no_validity,no_subject,no_issuer,no_pubkey,no_extensions,"
                    "no_aux,no_sigdump"], der)
    found = re.search(rb"Hash Algorithm: ([0-9a-z-]+)", text or b"")
    return found.group(1).decode() if found else None


def when(seconds):
    return time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(seconds))


def check_leaf(path, der):
    """The leaf's dates, uses, key and signature; its notAfter."""
    try:
        cert = certificate(der)
    except UNREADABLE:
        raise SigningError("STEWMGR_SIGN_CERT: not a certificate that can be read: %s" % path) from None
    name = "STEWMGR_SIGN_CERT: %s (%s)" % (path, subject_of(der))
    not_before, not_after = valid_from_to(cert)
    now = time.time()
    if now < not_before:
        raise SigningError("%s is not valid before %s" % (name, when(not_before)))
    if now > not_after:
        raise SigningError("%s expired on %s" % (name, when(not_after)))
    try:
        constraints, key_usage = extension(cert, x509.BasicConstraints), extension(cert, x509.KeyUsage)
        listed = usages(cert)
    except UNREADABLE as wrong:
        raise SigningError("%s: its extensions cannot be read" % name) from wrong
    if constraints is not None and constraints.ca:
        raise SigningError("%s is a CA certificate; sign with the code-signing certificate that it issued, "
                           "followed by the chain" % name)
    if CODE_SIGNING not in (listed or []):
        raise SigningError("%s is not meant for code signing (extended key usages: %s; codeSigning, %s, is not "
                           "among them)" % (name, ", ".join(listed or []) or "none", CODE_SIGNING))
    if key_usage is not None and not key_usage.digital_signature:
        raise SigningError("%s: its key usage does not include digitalSignature" % name)
    for problem in (usage_problem(listed, "leaf"), key_problem(cert, der), digest_problem(cert, der)):
        if problem:
            raise SigningError("%s %s" % (name, problem))
    return not_after


def usage_problem(listed, place):
    """What the extended key usages of a certificate at place (leaf, CA or
    root) forbid; None when they allow code signing."""
    if LIFETIME_SIGNING in (listed or []):
        return ("has the lifetime-signing usage (%s): Windows stops accepting its signatures when it expires, "
                "timestamped or not" % LIFETIME_SIGNING)
    if place != "leaf" and ANY_USAGE in (listed or []):
        return ("allows any extended key usage (anyExtendedKeyUsage, %s), which a CA that issues code-signing "
                "certificates may not" % ANY_USAGE)
    if listed is not None and CODE_SIGNING not in listed:
        return ("does not allow code signing (extended key usages: %s), so Windows does not accept the signature"
                % (", ".join(listed) or "none"))
    return None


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
    """openssl verify over the leaf and the chain after it; then the rules
    for keys, digests and usages over every certificate of the chain that
    openssl built, the root included (its own signature aside)."""
    roots = settings.ca or SYSTEM_ROOTS
    with tempfile.TemporaryDirectory(prefix="stewmgr-chain-") as folder:
        chain = built_chain(settings, certs, roots, folder)
    for der, place in chain:
        cert = certificate(der)
        problems = [key_problem(cert, der), usage_problem(usages(cert), place)]
        if place != "root":
            problems.append(digest_problem(cert, der))
        for problem in filter(None, problems):
            raise SigningError("STEWMGR_SIGN_CERT: %s, above %s in its chain, %s"
                               % (subject_of(der), settings.cert, problem))


def built_chain(settings, certs, roots, folder):
    """[(certificate, "CA" or "root")] above the leaf, as openssl verify
    builds the chain.  Its anchors are the self-signed certificates of the
    roots file: a CA there that is not is no anchor, nor a link (a chain
    that needs it fails), so every link below the root comes from the
    certificate file.  openssl prints each link's subject; the link is the
    certificate there (the roots' for the last) that openssl finds issued
    the one below.  Two that both did (a CA reissued with its name and key)
    are both judged, and the chain goes on from the one openssl takes."""
    anchors, others = [], []
    for der in dict.fromkeys(certificates_in(roots)):
        try:
            cert = certificate(der)
        except UNREADABLE:  # a root of the system's that this library cannot read is no anchor here
            continue
        (anchors if cert.subject == cert.issuer else others).append(der)
    trusted, below = os.path.join(folder, "roots.pem"), os.path.join(folder, "chain.pem")
    for path, ders in ((trusted, anchors), (below, certs[1:])):
        with open(path, "wb") as f:
            f.write(b"".join(pem_of(der) for der in ders))
    command = ["openssl", "verify", "-show_chain", *NAMES, "-CAfile", trusted] + (["-untrusted", below] if certs[1:] else [])
    done = call(command, pem_of(certs[0]))
    if done.returncode != 0:
        lines = (done.stdout + done.stderr).decode("utf-8", "replace").splitlines()
        errors = [i for i, line in enumerate(lines) if line.startswith("error ") and " depth lookup" in line]
        why = ("%s: %s" % (lines[errors[0] - 1].strip(), lines[errors[0]].strip()) if errors and errors[0] > 0
               else " ".join(line.strip() for line in lines[-2:]) or "openssl verify failed")
        hint = ("; the CAs there that are not self-signed are no roots: put the intermediates after the "
                "certificate in STEWMGR_SIGN_CERT" if settings.ca and others else "")
        raise SigningError("STEWMGR_SIGN_CERT: the chain of %s does not lead to %s: %s%s" % (
            settings.cert, settings.ca or "the system's root certificates", why, hint))
    links = re.findall(r"^depth=[0-9]+: (.*)$", done.stdout.decode("utf-8", "replace"), re.M)
    chain, judged = [certs[0]], []
    for depth, line in enumerate(links[1:], 1):
        top = depth == len(links) - 1
        issuer = certificate(chain[-1]).issuer
        found = [der for der in dict.fromkeys(anchors if top else certs[1:])
                 if der not in chain and certificate(der).subject == issuer and issued(der, chain[-1], folder)]
        if not found:
            raise SigningError("STEWMGR_SIGN_CERT: openssl verify builds the chain of %s through %s, which is "
                               "not among the certificates it was given" % (settings.cert, line))
        judged += [(der, "root" if top else "CA") for der in found]
        chain.append(next_link(found))
    return judged


def next_link(found):
    """Of the certificates that issued a link, the one openssl takes for
    the next: the first valid now, else the one that expires last."""
    now = time.time()
    dates = [valid_from_to(certificate(der)) for der in found]
    valid = [der for der, (start, end) in zip(found, dates) if start <= now <= end]
    return valid[0] if valid else max(zip(found, dates), key=lambda pair: pair[1][1])[0]


def issued(issuer, child, folder):
    """Whether openssl finds that issuer issued child: its name, key
    identifier, key usage and signature."""
    path = os.path.join(folder, "issuer.pem")
    with open(path, "wb") as f:
        f.write(pem_of(issuer))
    return call(["openssl", "verify", "-partial_chain", "-no_check_time", "-CAfile", path], pem_of(child)) \
        .returncode == 0


def check(settings):
    """Everything that can be checked before signing; the leaf's notAfter."""
    certs = certificates_in(settings.cert)
    if not certs:
        raise SigningError("STEWMGR_SIGN_CERT: %s holds no certificate" % settings.cert)
    not_after = check_leaf(settings.cert, certs[0])
    check_key(settings, certs[0])
    try:
        check_chain(settings, certs)
    except UNREADABLE as wrong:
        raise SigningError("STEWMGR_SIGN_CERT: the chain of %s cannot be read" % settings.cert) from wrong
    return not_after


def ask_timestamp_server(url, query, seconds, cafile=SYSTEM_ROOTS):
    """The HTTP status line the server answers a query with, its whole
    answer within seconds and ANSWER_BYTES, however it trickles or floods;
    None when it answers 200.  After a status other than 200 nothing more
    is read, so that a body without end costs neither memory nor time.  An
    https server's certificate must chain to cafile."""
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
                line = answer[:STATUS_BYTES].split(b"\n", 1)
                if (len(line) > 1 or len(answer) > STATUS_BYTES) and not ok_status(line[0]):
                    break
                if len(answer) > ANSWER_BYTES:
                    return "answered more than %d bytes, far more than a timestamp" % ANSWER_BYTES
    except socket.timeout:
        return "did not answer within %d s" % seconds
    except OSError as unreachable:
        return "could not be reached (%s)" % unreachable
    status = answer[:STATUS_BYTES].split(b"\n", 1)[0]
    if ok_status(status):
        return None
    status = status.rstrip(b"\r").decode("latin-1")
    return "answered %r" % status if status.startswith("HTTP/") else "answered no HTTP"


def ok_status(line):
    return re.fullmatch(rb"HTTP/1\.[01] 200\b[^\r]*\r?", line) is not None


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
