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

The certificate file, the key and the CA files are read once, the
certificates by OpenSSL's own reader (osslsigncode's), and what was read
is what is judged
and what osslsigncode gets: private copies, in that order, so that a file
changed later changes nothing; after signing, the signature's signer must
be the judged leaf and the certificates it carries those judged.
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
signed copy is then verified before it is kept, osslsigncode verify judged
by its verdict lines, never by words elsewhere in its report.

The password is bytes, and reaches openssl and osslsigncode on their
standard input alone: no command line and no environment holds it.

OpenSSL's security levels are not used for the chain: these rules are
stricter (level 2 lets secp256k1 and brainpool keys through) and each
names what it refuses.
"""
import base64
import calendar
import itertools
import os
import re
import resource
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

from stewtools.release import children
from stewtools.release.der import der_items, first, oid_text

TOOL_SECONDS = 60
TIMESTAMP_SECONDS = 60
MAX_TIMESTAMP_SECONDS = 3600
STATUS_BYTES = 8192  # of a timestamp server's answer, for its status line
MIN_RSA_BITS = 2048
MAX_ORDERS = 24  # of the certificates after the leaf that openssl verify is given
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
# The blocks that openssl writes: nothing else on their lines.
OPENSSL_PEM = re.compile(rb"^-----BEGIN CERTIFICATE-----\n([A-Za-z0-9+/=\n]*)^-----END CERTIFICATE-----$", re.M)
OTHER_SETTINGS = (
    "STEWMGR_SIGN_PASSWORD",
    "STEWMGR_SIGN_TIMESTAMP_URL",
    "STEWMGR_SIGN_TIMESTAMP_SECONDS",
    "STEWMGR_SIGN_CA",
    "STEWMGR_SIGN_TIMESTAMP_CA",
)
# The address space osslsigncode may use while it talks to the timestamp
# server: signing needs some tens of MB; a server that streams without end
# makes it fail there, not fill the memory for as long as the time limit.
SIGNER_MEMORY = 1 << 30
ANSWER_BYTES = 1 << 16  # of the server's answer the release's own query reads at most

# roots: STEWMGR_SIGN_CA's certificates (DER) as read, once, for the chain
# check and for osslsigncode verify's copy of them; timestamp_roots: the
# descriptor of STEWMGR_SIGN_TIMESTAMP_CA's bytes as read, in memory, which
# the release and osslsigncode read as /dev/fd/N (None: the system's).
Settings = namedtuple(
    "Settings", "cert key password timestamp limit ca timestamp_ca roots timestamp_roots", defaults=(None, None)
)
# What check() judged: the leaf's notAfter, the certificates (DER, the
# leaf first, in the file's order) and the key's bytes, as they were read.
Checked = namedtuple("Checked", "not_after certs key")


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
            if password if name == "STEWMGR_SIGN_PASSWORD" else setting(environ, name):
                raise SigningError(
                    "%s is set but no certificate is given (STEWMGR_SIGN_CERT and "
                    "STEWMGR_SIGN_KEY are empty or not set)" % name
                )
        if required == "1":
            raise SigningError(
                "STEWMGR_SIGN_REQUIRED is 1 but no certificate is given (STEWMGR_SIGN_CERT and "
                "STEWMGR_SIGN_KEY are empty or not set)"
            )
        return None
    ca = setting(environ, "STEWMGR_SIGN_CA")
    for name, path in (("STEWMGR_SIGN_CERT", cert), ("STEWMGR_SIGN_KEY", key), ("STEWMGR_SIGN_CA", ca or None)):
        check_file(name, path)
    if b"\n" in password or b"\r" in password:
        raise SigningError("STEWMGR_SIGN_PASSWORD holds a line break, which cannot be handed over on a pipe")
    for tool in ("osslsigncode", "openssl"):
        if not os.path.isabs(children.program(tool)):
            raise SigningError("%s is not installed (Debian: apt-get install %s)" % (tool, tool))
    roots = check_roots(ca) if ca else None
    timestamp_ca = setting(environ, "STEWMGR_SIGN_TIMESTAMP_CA")
    if timestamp_ca:
        check_file("STEWMGR_SIGN_TIMESTAMP_CA", timestamp_ca)
        with open(timestamp_ca, "rb") as f:
            timestamp_roots = children.memory_file("timestamp-roots.pem", f.read())
        try:
            ssl.create_default_context(cafile=timestamp_file(timestamp_roots))
        except ssl.SSLError as wrong:
            raise SigningError(
                "STEWMGR_SIGN_TIMESTAMP_CA: %s holds no certificate that OpenSSL can read (%s)"
                % (timestamp_ca, wrong.reason or wrong)
            ) from None
    timestamp = timestamp_url(setting(environ, "STEWMGR_SIGN_TIMESTAMP_URL"))
    if required == "1" and timestamp is None:
        raise SigningError(
            "STEWMGR_SIGN_REQUIRED is 1 but no timestamp server is given (STEWMGR_SIGN_TIMESTAMP_URL): "
            "without a timestamp the signature stops being valid when the certificate expires"
        )
    return Settings(
        cert,
        key,
        password + b"\n",
        timestamp,
        timestamp_limit(environ),
        ca or None,
        timestamp_ca or SYSTEM_ROOTS,
        roots,
        timestamp_roots if timestamp_ca else None,
    )


def timestamp_file(fd):
    """The path the timestamp server's roots are read by: the copy in
    memory (fd) of STEWMGR_SIGN_TIMESTAMP_CA, else the system's bundle."""
    return SYSTEM_ROOTS if fd is None else "/dev/fd/%d" % fd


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
        raise SigningError(
            "STEWMGR_SIGN_TIMESTAMP_SECONDS: %r is not a whole number of seconds from 1 to %d"
            % (os.fsdecode(text), MAX_TIMESTAMP_SECONDS)
        )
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
        raise SigningError(
            "STEWMGR_SIGN_TIMESTAMP_URL holds a user name or password, which would go on "
            "osslsigncode's command line: use a timestamp server that needs none"
        )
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
    """The CA file's certificates (DER), read once as OpenSSL's PEM reader
    (osslsigncode verify's -CAfile) takes it: PEM alone."""
    with open(ca, "rb") as f:
        data = f.read()
    roots = pem_certificates_of(data)
    if roots is None:
        raise SigningError("STEWMGR_SIGN_CA: %s holds a certificate that openssl cannot read" % ca)
    if not roots:
        pkcs7_refused("STEWMGR_SIGN_CA", ca, data)
        raise SigningError(
            "STEWMGR_SIGN_CA: %s holds no PEM certificate (-----BEGIN CERTIFICATE-----); "
            "convert a DER file with: openssl x509 -inform DER -in FILE -out FILE.pem" % ca
        )
    return tuple(roots)


def pkcs7_refused(name, path, data):
    """Raises SigningError naming PKCS #7 when data, which holds no
    certificate OpenSSL reads as such, is a PKCS #7 file (.p7b, .p7c)."""
    form = "PEM" if b"-----BEGIN" in data else "DER"
    if call(["openssl", "pkcs7", "-inform", form, "-noout"], data).returncode == 0:
        raise SigningError(
            "%s: %s is a PKCS #7 file (.p7b), which holds certificates but is not read as them: "
            "convert it with: openssl pkcs7 -print_certs%s -in FILE -out FILE.pem"
            % (name, path, " -inform DER" if form == "DER" else "")
        )


def pem_of(der):
    return b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(der) + b"-----END CERTIFICATE-----\n"


def call(args, secret=b"\n", timeout=TOOL_SECONDS, pass_fds=()):
    """Runs a tool with the secret (or a bare line) on its stdin; osslsigncode,
    and openssl given the key, end with the release, even a release
    ended by SIGKILL (the rest reads certificates, in milliseconds, and is
    started the quicker way, without a preexec_fn)."""
    dying = args[0] == "osslsigncode" or pass_fds
    try:
        return children.run(
            args,
            stdin=secret,
            timeout=timeout,
            pass_fds=pass_fds,
            preexec_fn=children.dying_with_release() if dying else None,
        )
    except subprocess.TimeoutExpired as late:
        raise SigningError("%s did not finish within %d s" % (args[0], timeout)) from late


def openssl(args, stdin=b"\n", pass_fds=()):
    """What openssl printed; None when it failed."""
    done = call(["openssl", *args], stdin, pass_fds=pass_fds)
    return done.stdout if done.returncode == 0 and done.stdout else None


def certificates_in(path):
    """The DER certificates of a file as OpenSSL reads it; None when it
    cannot (see certificates_of).  The file is read once."""
    with open(path, "rb") as f:
        return certificates_of(f.read())


def certificates_of(data):
    """The DER certificates of data as OpenSSL's PEM reader (osslsigncode's)
    takes them, in order: a block under a CERTIFICATE, X509 CERTIFICATE or
    TRUSTED CERTIFICATE header at a line's start, text around them
    skipped; or, when it finds none, data as one DER certificate.  None
    when OpenSSL fails on it (a block it cannot read), [] when it holds no
    certificate."""
    certs = pem_certificates_of(data)
    if certs is None or certs:
        return certs
    der = openssl(["x509", "-inform", "DER"], data)
    return pem_blocks(der) if der else []


def pem_certificates_of(data):
    """The PEM certificates of data as OpenSSL reads them (certificates_of
    without DER); None when it fails on a block."""
    done = call(["openssl", "crl2pkcs7", "-nocrl", "-certfile", "/dev/stdin"], data)
    return carried(done.stdout) if done.returncode == 0 else None


def carried(pkcs7):
    """The certificates a PKCS #7 structure (PEM) carries, in its order."""
    return pem_blocks(openssl(["pkcs7", "-print_certs"], pkcs7) or b"")


def pem_blocks(printed):
    """The DER certificates of what openssl printed: its own PEM blocks, a
    header and its end on lines of their own."""
    return [base64.b64decode(block) for block in OPENSSL_PEM.findall(printed)]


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
    return (calendar.timegm(cert.not_valid_before.utctimetuple()), calendar.timegm(cert.not_valid_after.utctimetuple()))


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
    text = openssl(
        [
            "x509",
            "-inform",
            "DER",
            "-noout",
            "-text",
            "-certopt",
            "no_header,no_version,no_serial,no_validity,no_subject,no_issuer,no_pubkey,no_extensions,"
            "no_aux,no_sigdump",
        ],
        der,
    )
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
        raise SigningError(
            "%s is a CA certificate; sign with the code-signing certificate that it issued, "
            "followed by the chain" % name
        )
    if CODE_SIGNING not in (listed or []):
        raise SigningError(
            "%s is not meant for code signing (extended key usages: %s; codeSigning, %s, is not "
            "among them)" % (name, ", ".join(listed or []) or "none", CODE_SIGNING)
        )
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
        return (
            "has the lifetime-signing usage (%s): Windows stops accepting its signatures when it expires, "
            "timestamped or not" % LIFETIME_SIGNING
        )
    if place != "leaf" and ANY_USAGE in (listed or []):
        return (
            "allows any extended key usage (anyExtendedKeyUsage, %s), which a CA that issues code-signing "
            "certificates may not" % ANY_USAGE
        )
    if listed is not None and CODE_SIGNING not in listed:
        return "does not allow code signing (extended key usages: %s), so Windows does not accept the signature" % (
            ", ".join(listed) or "none"
        )
    return None


def is_pkcs12(data):
    """PFX { version 3, authSafe ContentInfo (a PKCS #7 type), ... }"""
    try:
        tag, content = first(data)
        parts = list(der_items(content))
        return (
            tag == 0x30
            and parts[0] == (0x02, b"\x03")
            and parts[1][0] == 0x30
            and oid_text(first(parts[1][1])[1]).startswith(PKCS7)
        )
    except (IndexError, ValueError):
        return False


def in_memory(name, data):
    """data in a file in memory alone (children.memory_file): its
    descriptor and the path a child given it opens it by."""
    fd = children.memory_file(name, data)
    return fd, "/dev/fd/%d" % fd


def check_key(settings, data, cert_der):
    """The key as it was read (data), judged through a copy of it in
    memory, so that openssl reads those bytes and no others."""
    fd, copy = in_memory("key", data)
    try:
        judge_key(settings, copy, data, cert_der, fd)
    finally:
        os.close(fd)


def judge_key(settings, copy, data, cert_der, fd):
    key = settings.key
    form = "PEM" if b"-----BEGIN" in data else "DER"
    if form == "DER" and is_pkcs12(data):
        raise SigningError(
            "STEWMGR_SIGN_KEY: %s is a PKCS #12 bundle (.pfx, .p12), not a key; take the key and "
            "the certificate out of it as PEM: openssl pkcs12 -in FILE -nocerts -out KEY.pem, and "
            "openssl pkcs12 -in FILE -nokeys -out CERT.pem" % key
        )
    public = openssl(["pkey", "-inform", form, "-in", copy, "-pubout", "-passin", "stdin"], settings.password, (fd,))
    if public is None:
        raise SigningError(
            "STEWMGR_SIGN_KEY: cannot read the private key %s (wrong or missing " "STEWMGR_SIGN_PASSWORD?)" % key
        )
    if (
        form == "DER"
        and openssl(["pkey", "-inform", "DER", "-in", copy, "-pubout", "-passin", "stdin"], pass_fds=(fd,)) is None
    ):
        raise SigningError(
            "STEWMGR_SIGN_KEY: %s is an encrypted DER key, which osslsigncode cannot read; "
            "convert it to an encrypted PEM key: openssl pkey -inform DER -in KEY -out KEY.pem "
            "-aes256" % key
        )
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
            raise SigningError(
                "STEWMGR_SIGN_CERT: %s, above %s in its chain, %s" % (subject_of(der), settings.cert, problem)
            )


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
    for der in dict.fromkeys((settings.roots if settings.ca else certificates_in(roots)) or []):
        try:
            cert = certificate(der)
        except UNREADABLE:  # a root of the system's that this library cannot read is no anchor here
            continue
        (anchors if cert.subject == cert.issuer else others).append(der)
    trusted, below = os.path.join(folder, "roots.pem"), os.path.join(folder, "chain.pem")
    with open(trusted, "wb") as f:
        f.write(b"".join(pem_of(der) for der in anchors))
    command = ["openssl", "verify", "-show_chain", *NAMES, "-CAfile", trusted] + (
        ["-untrusted", below] if certs[1:] else []
    )
    first_try = None
    for untrusted in orders(certs[1:]):
        with open(below, "wb") as f:
            f.write(b"".join(pem_of(der) for der in untrusted))
        done = call(command, pem_of(certs[0]))
        if done.returncode == 0:
            break
        first_try = first_try or done
    else:
        done = first_try
    if done.returncode != 0:
        lines = (done.stdout + done.stderr).decode("utf-8", "replace").splitlines()
        errors = [i for i, line in enumerate(lines) if line.startswith("error ") and " depth lookup" in line]
        why = (
            "%s: %s" % (lines[errors[0] - 1].strip(), lines[errors[0]].strip())
            if errors and errors[0] > 0
            else " ".join(line.strip() for line in lines[-2:]) or "openssl verify failed"
        )
        hint = (
            "; the CAs there that are not self-signed are no roots: put the intermediates after the "
            "certificate in STEWMGR_SIGN_CERT"
            if settings.ca and others
            else ""
        )
        raise SigningError(
            "STEWMGR_SIGN_CERT: the chain of %s does not lead to %s: %s%s"
            % (settings.cert, settings.ca or "the system's root certificates", why, hint)
        )
    links = re.findall(r"^depth=[0-9]+: (.*)$", done.stdout.decode("utf-8", "replace"), re.M)
    chain, judged = [certs[0]], []
    for depth, line in enumerate(links[1:], 1):
        top = depth == len(links) - 1
        issuer = certificate(chain[-1]).issuer
        found = [
            der
            for der in dict.fromkeys(anchors if top else untrusted)
            if der not in chain and certificate(der).subject == issuer and issued(der, chain[-1], folder)
        ]
        if not found:
            raise SigningError(
                "STEWMGR_SIGN_CERT: openssl verify builds the chain of %s through %s, which is "
                "not among the certificates it was given" % (settings.cert, line)
            )
        judged += [(der, "root" if top else "CA") for der in found]
        chain.append(next_link(found))
    return judged


def orders(certs):
    """certs in their order, then each other order of those that share a
    subject (a CA cross-signed by two roots, or reissued), MAX_ORDERS in
    all: openssl verify takes the first of them that issued a link and
    does not go back to try the next when the chain fails above it."""
    names, groups = [], {}
    for der in certs:
        try:
            name = certificate(der).subject.public_bytes()
        except UNREADABLE:
            name = der
        names.append(name)
        groups.setdefault(name, []).append(der)
    shared = [name for name, group in groups.items() if len(group) > 1]
    choices = itertools.product(*(itertools.permutations(groups[name]) for name in shared))
    for choice in itertools.islice(choices, MAX_ORDERS):
        picks = {name: iter(order) for name, order in zip(shared, choice)}
        yield [next(picks[name]) if name in picks else der for der, name in zip(certs, names)]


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
    return (
        call(["openssl", "verify", "-partial_chain", "-no_check_time", "-CAfile", path], pem_of(child)).returncode == 0
    )


def check(settings):
    """Everything that can be checked before signing: the certificate file
    and the key, each read once, judged as read.  What is signed with later
    is what this returns, whatever becomes of the files."""
    with open(settings.cert, "rb") as f:
        data = f.read()
    certs = certificates_of(data)
    if certs is None:
        raise SigningError(
            "STEWMGR_SIGN_CERT: not a certificate that can be read: %s (openssl fails on a block "
            "in it)" % settings.cert
        )
    if not certs:
        pkcs7_refused("STEWMGR_SIGN_CERT", settings.cert, data)
        raise SigningError("STEWMGR_SIGN_CERT: %s holds no certificate" % settings.cert)
    with open(settings.key, "rb") as f:
        key = f.read()
    not_after = check_leaf(settings.cert, certs[0])
    check_key(settings, key, certs[0])
    try:
        check_chain(settings, certs)
    except UNREADABLE as wrong:
        raise SigningError("STEWMGR_SIGN_CERT: the chain of %s cannot be read" % settings.cert) from wrong
    return Checked(not_after, tuple(certs), key)


def ask_timestamp_server(url, query, seconds, cafile=SYSTEM_ROOTS):
    """The HTTP status line the server answers a query with, its whole
    answer within seconds and ANSWER_BYTES, however it trickles or floods;
    None when it answers 200.  After a status other than 200 nothing more
    is read, so that a body without end costs neither memory nor time.  An
    https server's certificate must chain to cafile."""
    parts = urllib.parse.urlsplit(url)
    port = parts.port or (443 if parts.scheme == "https" else 80)
    deadline = time.monotonic() + seconds
    request = (
        "POST %s HTTP/1.0\r\nHost: %s\r\nContent-Type: application/timestamp-query\r\n"
        "Content-Length: %d\r\nConnection: close\r\n\r\n" % (parts.path or "/", parts.netloc, len(query))
    ).encode() + query
    answer = b""
    try:
        with socket.create_connection((parts.hostname, port), timeout=seconds) as raw, (
            ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname=parts.hostname)
            if parts.scheme == "https"
            else raw
        ) as sock:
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
        return ["-HTTPS-CAfile", timestamp_file(settings.timestamp_roots)]
    if os.path.realpath(settings.timestamp_ca) != os.path.realpath(SYSTEM_ROOTS):
        raise SigningError(
            "STEWMGR_SIGN_TIMESTAMP_CA is %s, but this osslsigncode has no -HTTPS-CAfile (2.6 and "
            "later have it): it checks an https timestamp server against %s alone"
            % (settings.timestamp_ca, SYSTEM_ROOTS)
        )
    return []


def sign(settings, exe, signed, description, checked):
    """Signs exe as signed (a new file) with what check() judged (checked),
    verifies it; lines to print.  osslsigncode gets copies of the
    certificates and the key as they were read, in memory alone
    (children.memory_file): nothing of the key is on a disk, however the
    run ends.  On any failure no signed file is left."""
    certs = in_memory("certs.pem", b"".join(pem_of(der) for der in checked.certs))
    key = in_memory("key", checked.key)
    try:
        return sign_and_verify(settings, exe, signed, description, checked, certs, key)
    except BaseException:
        if os.path.lexists(signed):
            os.remove(signed)
        raise
    finally:
        os.close(certs[0])
        os.close(key[0])


def sign_and_verify(settings, exe, signed, description, checked, certs, key):
    started = time.monotonic()
    command = [
        "osslsigncode",
        "sign",
        "-certs",
        certs[1],
        "-key",
        key[1],
        "-readpass",
        "/dev/stdin",
        "-h",
        "sha256",
        "-n",
        description,
        "-in",
        exe,
        "-out",
        signed,
    ]
    limit = TOOL_SECONDS
    if settings.timestamp:
        command[2:2] = ["-ts", settings.timestamp] + https_options(settings)
        limit = settings.limit
    try:
        done = children.run(
            command,
            stdin=settings.password,
            timeout=limit,
            pass_fds=(certs[0], key[0]) + (() if settings.timestamp_roots is None else (settings.timestamp_roots,)),
            preexec_fn=children.dying_with_release(bound_memory),
        )
    except subprocess.TimeoutExpired:
        if settings.timestamp:
            raise SigningError(
                "the timestamp server %s did not answer within %d s; nothing signed" % (settings.timestamp, limit)
            ) from None
        raise SigningError("osslsigncode did not finish within %d s; nothing signed" % limit) from None
    if done.returncode != 0 or not os.path.isfile(signed):
        failed_signing(settings, exe, signed, done, limit - (time.monotonic() - started))
    verify(settings, signed)
    with tempfile.TemporaryDirectory(prefix=".signature-", dir=os.path.dirname(os.path.abspath(signed))) as folder:
        check_signer(signed, checked.certs, folder)
    lines = [
        "signed with %s%s" % (settings.cert, ", timestamped by %s" % settings.timestamp if settings.timestamp else "")
    ]
    if not settings.timestamp:
        lines.append(
            "warning: no timestamp server (STEWMGR_SIGN_TIMESTAMP_URL): the signature stops being "
            "valid when the certificate expires on %s" % when(checked.not_after)
        )
    return lines


def failed_signing(settings, exe, signed, done, left):
    output = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
    space = os.statvfs(os.path.dirname(os.path.abspath(signed)))
    if space.f_bavail * space.f_frsize < 2 * os.path.getsize(exe) + (1 << 20):
        raise SigningError(
            "no space left on device in %s while signing; nothing signed" % os.path.dirname(os.path.abspath(signed))
        )
    if settings.timestamp:
        query = openssl(["ts", "-query", "-digest", "0" * 64, "-sha256", "-cert"])
        answer = ask_timestamp_server(
            settings.timestamp, query or b"", max(int(left), 1), timestamp_file(settings.timestamp_roots)
        )
        if answer:
            raise SigningError("the timestamp server %s %s; nothing signed" % (settings.timestamp, answer))
    last = output.splitlines()[-1] if output else "no message"
    raise SigningError("osslsigncode could not sign %s: %s" % (exe, last))


# osslsigncode verify's verdicts: a line of its own, the check's name, a
# colon and one word ("ok" when it passed).  Subjects, which hold any
# words, are printed indented.
VERDICT = re.compile(r"([A-Z][A-Za-z ]* verification): ?(\S*)")
SIGNATURE_VERDICT = "Signature verification"
TIMESTAMP_VERDICT = "Timestamp Server Signature verification"


def verify(settings, signed):
    """osslsigncode verify, judged by its verdict lines: each "ok", the
    signature's among them (and the timestamp's, when there is one), the
    last line "Succeeded".  Its status is 0 even when one of its checks (a
    timestamp for another signature, say) failed."""
    command = ["osslsigncode", "verify", "-in", signed]
    copy = in_memory("roots.pem", b"".join(pem_of(der) for der in settings.roots)) if settings.ca else None
    if copy:  # the roots as check_roots read them
        command += ["-CAfile", copy[1], "-TSA-CAfile", copy[1]]
    try:
        done = call(command, pass_fds=(copy[0],) if copy else ())
    finally:
        if copy:
            os.close(copy[0])
    failed = verdict_problems(done.stdout.decode("utf-8", "replace"), settings.timestamp is not None)
    if done.returncode != 0 or failed:
        raise SigningError(
            "the signed stewmgr.exe does not verify against %s: %s; nothing signed"
            % (
                settings.ca or "the system's root certificates",
                " / ".join(failed) or "osslsigncode verify exited %d" % done.returncode,
            )
        )


def verdict_problems(report, timestamped):
    """What osslsigncode verify's report (its stdout) says failed or left
    unsaid; [] when it verified."""
    lines = report.splitlines()
    verdicts = [VERDICT.fullmatch(line.rstrip()) for line in lines]
    verdicts = [(found.group(1), found.group(2)) for found in verdicts if found]
    problems = ["%s: %s" % (name, said or "no verdict") for name, said in verdicts if said != "ok"]
    for name in (SIGNATURE_VERDICT, TIMESTAMP_VERDICT)[: 2 if timestamped else 1]:
        if name not in (found for found, _ in verdicts):
            problems.append('no line "%s: ok"' % name)
    last = next((line.strip() for line in reversed(lines) if line.strip()), "")
    if last != "Succeeded":
        problems.append("its last line is %r, not 'Succeeded'" % last[:200])
    return problems


def check_signer(signed, certs, folder):
    """The signature's signer must be the leaf that was checked (certs[0])
    and the certificates it carries those that were checked, as OpenSSL
    reads the signature (the signer found by issuer and serial number, as
    Windows finds it)."""
    path = os.path.join(folder, "signature.pem")
    pkcs7 = b""
    if call(["osslsigncode", "extract-signature", "-pem", "-in", signed, "-out", path]).returncode == 0:
        with open(path, "rb") as f:
            pkcs7 = f.read()
    signer = pem_blocks(
        openssl(
            [
                "smime",
                "-verify",
                "-inform",
                "PEM",
                "-noverify",
                "-nosigs",
                "-signer",
                "/dev/stdout",
                "-out",
                "/dev/null",
            ],
            pkcs7,
        )
        or b""
    )
    if signer != [certs[0]]:
        raise SigningError(
            "the signed stewmgr.exe is signed by %s, not by the certificate that was checked, %s; "
            "nothing signed"
            % (" and ".join(map(subject_of, signer)) or "no certificate OpenSSL finds", subject_of(certs[0]))
        )
    bag = carried(pkcs7)
    if sorted(bag) != sorted(certs):
        raise SigningError(
            "the signed stewmgr.exe carries %s, not the checked chain %s; nothing signed"
            % (", ".join(map(subject_of, bag)) or "no certificate", ", ".join(map(subject_of, certs)))
        )
