#!/usr/bin/env python3
"""Checks the release's packing and signing, with CPack as the release
workflow runs it, each case into a package folder of its own:

- no certificate: the package holds stewmgr.exe as built and README.txt
  (CR LF), its .sha256 is right, and one line says it is unsigned;
- a code-signing certificate issued by a throwaway CA chain (root,
  intermediate, leaf; made here with openssl, the leaf's key under a
  password) and a timestamp server on loopback: the packed exe carries a
  timestamped signature that 'osslsigncode verify' accepts against the
  root alone; without the server, one warning line says when the
  signature ends;
- every setup that cannot give a valid signature (missing files, wrong
  passwords, a key that is not the certificate's, expired or not yet valid
  certificates, the wrong key usage, a CA certificate, an encrypted DER
  key, a timestamp server that refuses, hangs or replays, a chain that
  does not lead to the root, a certificate that expires while it is
  stamped, no certificate although one is required): CPack fails with a
  message that says which, and no zip is left anywhere under the package
  folder, not even an earlier one;
- no password reaches a child's command line or environment, a log, or a
  file under the build folder: stand-ins for openssl and osslsigncode,
  first on PATH, record what each call was given;
- packs in three folders, three time zones and as two users (a user
  namespace) give the same zip, its entries dated at the pinned time;
- a full disk (a tmpfs in a mount namespace, grown until the package
  fits) fails every run with a message and leaves no zip, checksum or
  half-written file; a package folder whose path CPack would read as a
  pattern is refused;
- a second run into the folder of a run that is signing stops at once;
  SIGTERM to sign.py ends osslsigncode too;
- a configure removes any earlier package, so a run that fails before
  packing leaves none behind;
- the presets keep the password from the configure, build and test steps
  and hand it to the package step.

  check_release.py CPACK BUILD_DIR STEWMGR_EXE VERSION SOURCE_DATE_EPOCH
"""
import hashlib
import http.server
import io
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import zipfile

TIMEOUT = 300
SIGN_VARIABLES = ("STEWMGR_SIGN_CERT", "STEWMGR_SIGN_KEY", "STEWMGR_SIGN_PASSWORD", "STEWMGR_SIGN_TIMESTAMP_URL",
                  "STEWMGR_SIGN_TIMESTAMP_SECONDS", "STEWMGR_SIGN_REQUIRED", "STEWMGR_SIGN_CA")
PASSWORD = "correct horse \"battery\" $staple; %s"
NOT_UTF8_PASSWORD = b"caf\xe9 \xff"  # a Latin-1 password, as a Windows shell may hand it over
WRONG_PASSWORD = "wrong horse"
PASSWORDS = [PASSWORD.encode(), NOT_UTF8_PASSWORD, WRONG_PASSWORD.encode()]


def call(args, secret=None, **options):
    return subprocess.run(args, input=secret, capture_output=True, timeout=TIMEOUT, **options)


def openssl(*args, secret=None):
    done = call(["openssl", *args], secret)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (" ".join(args), done.stderr.decode("utf-8", "replace")))
    return done.stdout


CA_EXTENSIONS = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
LEAF_EXTENSIONS = "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
CODE_SIGNING = LEAF_EXTENSIONS + "extendedKeyUsage=codeSigning\n"
SERVER_ONLY = LEAF_EXTENSIONS + "extendedKeyUsage=serverAuth\n"
# Microsoft's individual code signing alone: a name that says "Code
# Signing", and not the usage Windows asks for.
INDIVIDUAL_ONLY = LEAF_EXTENSIONS + "extendedKeyUsage=msCodeInd\n"
TIMESTAMPING = LEAF_EXTENSIONS + "extendedKeyUsage=critical,timeStamping\n"


class Keys:
    """A throwaway root CA, an intermediate, and certificates they issue,
    in one folder."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.root = self.path("root.crt")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", self.path("root.key"), "-out",
                self.root, "-days", "3", "-subj", "/CN=stewmgr test root", "-addext",
                "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        self.intermediate = self.issue("intermediate", "root", CA_EXTENSIONS)[0]

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(self, name, issuer, extensions, password=None, days=(0, 2), key_form="PEM"):
        """Issues a certificate for a new key; days are its validity,
        relative to today.  Returns (certificate, key)."""
        key, cert = self.path(name + ".key"), self.path(name + ".crt")
        plain = self.path(name + ".plain.key")
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", plain)
        request = self.path(name + ".csr")
        openssl("req", "-new", "-key", plain, "-subj", "/CN=stewmgr test %s" % name, "-out", request)
        if password is None:
            openssl("pkey", "-in", plain, "-outform", key_form, "-out", key)
        else:
            openssl("pkcs8", "-topk8", "-v2", "aes256", "-in", plain, "-outform", key_form, "-out", key,
                    "-passout", "stdin", secret=password + b"\n")
        os.remove(plain)
        database = self.path(issuer + ".db")
        os.makedirs(database, exist_ok=True)
        for name_, text in (("index.txt", ""), ("serial", "1000\n")):
            if not os.path.exists(os.path.join(database, name_)):
                with open(os.path.join(database, name_), "w") as f:
                    f.write(text)
        config = self.path(issuer + ".cnf")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca = issuer\n[issuer]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                    "serial = %s/serial\ncertificate = %s\nprivate_key = %s\ndefault_md = sha256\n"
                    "policy = anything\nunique_subject = no\n[anything]\ncommonName = supplied\n"
                    % (database, database, database, self.path(issuer + ".crt"), self.path(issuer + ".key")))
        extension_file = self.path(name + ".ext")
        with open(extension_file, "w") as f:
            f.write(extensions)
        now = time.time()
        start, end = (time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + day * 86400 - 60)) for day in days)
        openssl("ca", "-batch", "-notext", "-config", config, "-in", request, "-out", cert, "-startdate", start,
                "-enddate", end, "-extfile", extension_file)
        return cert, key

    def chain(self, name, cert, intermediate=None):
        """The certificate followed by its intermediate (the chain's own by
        default), in one PEM file."""
        path = self.path(name + "-chain.pem")
        with open(path, "wb") as out:
            for part in (cert, intermediate or self.intermediate):
                with open(part, "rb") as f:
                    out.write(f.read())
        return path


class TimestampServer(http.server.ThreadingHTTPServer):
    """An RFC 3161 server on 127.0.0.1: 'answer' signs each request with
    openssl ts, 'refuse' answers HTTP 500, 'hang' never answers, 'hold'
    answers once 'released' is set, 'replay' answers with the last reply it
    signed, whatever was asked."""
    daemon_threads = True

    def __init__(self, keys):
        super().__init__(("127.0.0.1", 0), TimestampHandler)
        self.keys = keys
        self.mode = "answer"
        self.requests = 0
        self.last_reply = b""
        self.released = threading.Event()
        cert, _ = keys.issue("tsa", "intermediate", TIMESTAMPING)
        self.config = keys.path("tsa.cnf")
        with open(self.config, "w") as f:
            f.write("[tsa]\ndefault_tsa = here\n[here]\nserial = %s\nsigner_cert = %s\ncerts = %s\n"
                    "signer_key = %s\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                    "digests = sha1, sha256, sha384, sha512\naccuracy = secs:1\ness_cert_id_alg = sha256\n"
                    % (keys.path("tsa.serial"), cert, keys.intermediate, keys.path("tsa.key")))
        with open(keys.path("tsa.serial"), "w") as f:
            f.write("01\n")
        self.url = "http://127.0.0.1:%d/" % self.server_address[1]
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def asked_since(self, before, process):
        """Waits until a request beyond the first 'before' has come, or the
        process that should send it has ended; True if one came."""
        deadline = time.monotonic() + TIMEOUT
        while self.requests == before and process.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.requests != before

    def close(self):
        self.released.set()
        self.shutdown()
        self.server_close()


class TimestampHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        server = self.server
        mode = server.mode  # as it was when the request came
        server.requests += 1
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if mode in ("hang", "hold"):
            server.released.wait(TIMEOUT)
            if mode == "hang":
                return
        if mode == "refuse":
            body = b"timestamping is refused here"
            self.send_response(500, "Refused")
        elif mode == "replay" and server.last_reply:
            body = server.last_reply
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
        else:
            with tempfile.TemporaryDirectory() as folder:
                with open(os.path.join(folder, "query.tsq"), "wb") as f:
                    f.write(query)
                openssl("ts", "-reply", "-config", server.config, "-queryfile", os.path.join(folder, "query.tsq"),
                        "-out", os.path.join(folder, "reply.tsr"))
                with open(os.path.join(folder, "reply.tsr"), "rb") as f:
                    body = server.last_reply = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # a client that was ended while it waited


STAND_IN = """#!%s
# Records the call (arguments and environment), then runs the real tool.
import json, os, sys
with open(os.path.join(%r, "%%s-%%d.json" %% (os.path.basename(sys.argv[0]), os.getpid())), "w") as f:
    json.dump({"argv": [os.fsdecode(a) for a in sys.argv], "env": {k: v for k, v in os.environ.items()}}, f)
os.execv(%r, [%r] + sys.argv[1:])
"""


def make_stand_ins(folder):
    """openssl and osslsigncode that record every call into folder/calls;
    returns (the folder for PATH, the calls folder)."""
    calls = os.path.join(folder, "calls")
    os.makedirs(calls)
    for tool in ("openssl", "osslsigncode"):
        real = shutil.which(tool)
        path = os.path.join(folder, tool)
        with open(path, "w") as f:
            f.write(STAND_IN % (sys.executable, calls, real, real))
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return folder, calls


class Release:
    def __init__(self, cpack, build, exe, version, path):
        self.cpack = cpack
        self.build = build
        self.config = os.path.join(build, "CPackConfig.cmake")
        self.work = os.path.join(build, "release-check")
        self.exe_path = exe
        with open(exe, "rb") as f:
            self.exe = f.read()
        self.name = "stewmgr-%s-win64.zip" % version
        self.version = version
        self.path = path  # put first on PATH: the recording stand-ins
        self.outputs = []

    def environment(self, signing, **extra):
        """This environment with only the given signing variables, and the
        recording stand-ins first on PATH."""
        env = {k: v for k, v in os.environ.items() if k not in SIGN_VARIABLES}
        env = {os.fsencode(k): os.fsencode(v) for k, v in env.items()}
        env.update({os.fsencode(k): v if isinstance(v, bytes) else os.fsencode(v) for k, v in signing.items()})
        env.update({os.fsencode(k): os.fsencode(v) for k, v in extra.items()})
        env[b"PATH"] = os.fsencode(self.path) + b":" + env.get(b"PATH", b"/usr/bin:/bin")
        env[b"no_proxy"] = b"127.0.0.1"
        return env

    def command(self, directory):
        return [self.cpack, "--config", self.config, "-B", directory]

    def pack(self, folder, signing, wrap=(), **extra):
        """Runs CPack into work/folder with only the given signing
        variables set, through the wrap command if one is given; returns
        (status, output, package folder)."""
        directory = os.path.join(self.work, folder)
        done = call([*wrap, *self.command(directory)], env=self.environment(signing, **extra))
        self.outputs.append(done.stdout + done.stderr)
        return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"), directory

    def package(self, directory, failures):
        """The packed stewmgr.exe, after checking the package as a whole."""
        path = os.path.join(directory, self.name)
        if not os.path.isfile(path):
            failures.append("no %s" % self.name)
            return None
        with open(path, "rb") as f:
            data = f.read()
        with open(path + ".sha256") as f:
            digest = f.read().split()
        if digest != [hashlib.sha256(data).hexdigest(), self.name]:
            failures.append("%s.sha256 holds %r, not the zip's SHA-256 and name" % (self.name, digest))
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            names = sorted(archive.namelist())
            if names != ["README.txt", "stewmgr.exe"]:
                failures.append("the zip holds %r, expected README.txt and stewmgr.exe" % names)
                return None
            text = archive.read("README.txt")
            packed = archive.read("stewmgr.exe")
        if b"\n" in text.replace(b"\r\n", b"") or ("stewmgr %s" % self.version).encode() not in text:
            failures.append("README.txt is not CR LF text naming version %s" % self.version)
        return packed


def zips_under(directory):
    return sorted(os.path.relpath(os.path.join(top, name), directory) for top, _, names in os.walk(directory)
                  for name in names if name.endswith((".zip", ".sha256", ".partial")))


def verify(release, packed, keys, failures, timestamped):
    signed = os.path.join(release.work, "signed.exe")
    with open(signed, "wb") as f:
        f.write(packed)
    verified = call(["osslsigncode", "verify", "-CAfile", keys.root, "-TSA-CAfile", keys.root, "-in", signed])
    output = verified.stdout.decode("utf-8", "replace")
    if verified.returncode != 0 or "failed" in output.lower():
        failures.append("osslsigncode verify rejects the packed exe against the root alone:\n%s" % output)
    digests = re.findall(r"^Message digest algorithm\s*:\s*(\S+)", output, re.M)
    if not digests or set(digests) != {"SHA256"}:
        failures.append("the signature's digest algorithms are %r, not SHA-256 alone:\n%s" % (digests, output))
    if timestamped != ("Timestamp Server Signature verification: ok" in output):
        failures.append("the signature is %stimestamped:\n%s" % ("not " if timestamped else "", output))
    if packed == release.exe:
        failures.append("the packed exe is the unsigned one")


def signed_cases(release, keys, server, cert, key):
    results = []
    failures = []
    server.mode = "answer"
    before = server.requests
    status, output, directory = release.pack("signed", {
        "STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
        "STEWMGR_SIGN_TIMESTAMP_URL": server.url, "STEWMGR_SIGN_REQUIRED": "1", "STEWMGR_SIGN_CA": keys.root})
    if status != 0:
        failures.append("cpack failed:\n%s" % output)
    if server.requests == before:
        failures.append("the timestamp server was never asked")
    if "warning" in output:
        failures.append("a timestamped release warns:\n%s" % output)
    packed = release.package(directory, failures)
    if packed is not None:
        verify(release, packed, keys, failures, timestamped=True)
    with open(release.exe_path, "rb") as f:
        if f.read() != release.exe:
            failures.append("signing changed the exe in the build folder")
    results.append(("a leaf and its chain in one PEM, timestamped: a signature that verifies against the root",
                    failures))

    failures = []
    latin_cert, latin_key = keys.issue("latin", "intermediate", CODE_SIGNING, password=NOT_UTF8_PASSWORD)
    status, output, directory = release.pack("signed-latin", {
        "STEWMGR_SIGN_CERT": keys.chain("latin", latin_cert), "STEWMGR_SIGN_KEY": latin_key,
        "STEWMGR_SIGN_PASSWORD": NOT_UTF8_PASSWORD, "STEWMGR_SIGN_CA": keys.root})
    if status != 0:
        failures.append("cpack failed:\n%s" % output)
    warnings = [line for line in output.splitlines() if "warning" in line]
    if len(warnings) != 1 or "no timestamp server" not in warnings[0] or "expires on" not in warnings[0]:
        failures.append("not one warning line saying when the untimestamped signature ends:\n%s" % output)
    packed = release.package(directory, failures)
    if packed is not None:
        verify(release, packed, keys, failures, timestamped=False)
    results.append(("a password that is not UTF-8, no timestamp server: signed, and one warning", failures))

    # A DER file holds the certificate alone: one the root issued itself
    # needs no chain.
    failures = []
    direct_cert, direct_key = keys.issue("direct", "root", CODE_SIGNING)
    der_cert = keys.path("direct.der")
    openssl("x509", "-in", direct_cert, "-outform", "DER", "-out", der_cert)
    status, output, directory = release.pack("signed-der", {
        "STEWMGR_SIGN_CERT": der_cert, "STEWMGR_SIGN_KEY": direct_key, "STEWMGR_SIGN_TIMESTAMP_URL": server.url,
        "STEWMGR_SIGN_CA": keys.root})
    if status != 0:
        failures.append("cpack failed:\n%s" % output)
    packed = release.package(directory, failures)
    if packed is not None:
        verify(release, packed, keys, failures, timestamped=True)
    results.append(("a DER certificate the root issued, timestamped: a signature that verifies", failures))
    return results


def bad_cases(release, keys, server, cert, key):
    signing = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
               "STEWMGR_SIGN_CA": keys.root}
    other_root = Keys(keys.path("other-pki")).root
    lone_leaf = keys.issue("lone", "intermediate", CODE_SIGNING)
    # A chain whose intermediate has expired, though its leaf has not.
    keys.issue("old-intermediate", "root", CA_EXTENSIONS, days=(-3, -1))
    old_chain_leaf = keys.issue("old-chain", "old-intermediate", CODE_SIGNING)
    old_chain = keys.chain("old-chain", old_chain_leaf[0], keys.path("old-intermediate.crt"))
    # Another signer than the one whose reply the server keeps: the replayed
    # reply stamps a signature other than this one.
    replayed_leaf, replayed_key = keys.issue("replayed", "intermediate", CODE_SIGNING)
    replayed = {"STEWMGR_SIGN_CERT": keys.chain("replayed", replayed_leaf), "STEWMGR_SIGN_KEY": replayed_key,
                "STEWMGR_SIGN_CA": keys.root, "STEWMGR_SIGN_TIMESTAMP_URL": server.url}
    _, other_key = keys.issue("other", "intermediate", CODE_SIGNING)
    expired = keys.issue("expired", "intermediate", CODE_SIGNING, days=(-3, -1))
    future = keys.issue("future", "intermediate", CODE_SIGNING, days=(1, 3))
    server_only = keys.issue("server", "intermediate", SERVER_ONLY)
    individual_only = keys.issue("individual", "intermediate", INDIVIDUAL_ONLY)
    der_cert, der_key = keys.issue("der", "intermediate", CODE_SIGNING, password=PASSWORD.encode(), key_form="DER")
    bundle = keys.path("signer.p12")
    openssl("pkcs12", "-export", "-in", cert, "-inkey", key, "-passin", "stdin", "-passout", "pass:", "-out", bundle,
            secret=PASSWORD.encode() + b"\n")
    pipe = keys.path("key.fifo")
    os.mkfifo(pipe)

    def own(pair):
        return {"STEWMGR_SIGN_CERT": pair[0], "STEWMGR_SIGN_KEY": pair[1]}

    bad = [
        ("a missing certificate file", dict(signing, STEWMGR_SIGN_CERT=cert + ".missing"), None, "no such file"),
        ("a wrong password", dict(signing, STEWMGR_SIGN_PASSWORD=WRONG_PASSWORD), None, "cannot read the private key"),
        ("no password for a key that has one", {k: signing[k] for k in ("STEWMGR_SIGN_CERT", "STEWMGR_SIGN_KEY")},
         None, "cannot read the private key"),
        ("a password with a line break", dict(signing, STEWMGR_SIGN_PASSWORD=PASSWORD + "\nx"), None,
         "holds a line break"),
        ("a key that is not the certificate's", dict(signing, STEWMGR_SIGN_KEY=other_key, STEWMGR_SIGN_PASSWORD=""),
         None, "does not match the key"),
        ("a key without its certificate", {"STEWMGR_SIGN_KEY": key}, None, "STEWMGR_SIGN_CERT is not set"),
        ("a key that is a folder", dict(signing, STEWMGR_SIGN_KEY=keys.folder), None, "is a directory"),
        ("a key that is a named pipe", dict(signing, STEWMGR_SIGN_KEY=pipe), None, "is not a regular file"),
        ("a PKCS #12 bundle for a key", dict(signing, STEWMGR_SIGN_KEY=bundle, STEWMGR_SIGN_PASSWORD=""), None,
         "is a PKCS #12 bundle"),
        ("an expired certificate", own(expired), None, "expired on"),
        ("a certificate not valid yet", own(future), None, "is not valid before"),
        ("a certificate for servers only", own(server_only), None, "not meant for code signing"),
        ("a certificate for individual code signing only", own(individual_only), None,
         "extended key usages: 1.3.6.1.4.1.311.2.1.21; codeSigning"),
        ("a CA certificate", {"STEWMGR_SIGN_CERT": keys.root, "STEWMGR_SIGN_KEY": keys.path("root.key")}, None,
         "is a CA certificate"),
        ("an encrypted DER key", dict(own((der_cert, der_key)), STEWMGR_SIGN_PASSWORD=PASSWORD), None,
         "encrypted DER key"),
        ("no certificate although one is required", {"STEWMGR_SIGN_CERT": "", "STEWMGR_SIGN_KEY": "",
                                                     "STEWMGR_SIGN_REQUIRED": "1"}, None,
         "STEWMGR_SIGN_REQUIRED is set"),
        ("a timestamp server that refuses", dict(signing, STEWMGR_SIGN_TIMESTAMP_URL=server.url), "refuse",
         "answered HTTP 500 (Refused)"),
        ("a timestamp server that replays an old answer", replayed, "replay", "does not verify"),
        ("a chain to another root", dict(signing, STEWMGR_SIGN_CA=other_root), None,
         "does not lead to %s: CN = stewmgr test intermediate" % other_root),
        ("a leaf without its intermediate", dict(own(lone_leaf), STEWMGR_SIGN_CA=keys.root), None,
         "does not lead to %s: CN = stewmgr test lone" % keys.root),
        ("a chain whose intermediate has expired",
         {"STEWMGR_SIGN_CERT": old_chain, "STEWMGR_SIGN_KEY": old_chain_leaf[1], "STEWMGR_SIGN_CA": keys.root}, None,
         "CN = stewmgr test old-intermediate: error 10 at 1 depth lookup: certificate has expired"),
        ("a password and a timestamp server without a certificate",
         {"STEWMGR_SIGN_PASSWORD": PASSWORD, "STEWMGR_SIGN_TIMESTAMP_URL": server.url}, None,
         "STEWMGR_SIGN_PASSWORD is set but no certificate is given"),
        ("a timestamp limit that is not a whole number of seconds",
         dict(signing, STEWMGR_SIGN_TIMESTAMP_URL=server.url, STEWMGR_SIGN_TIMESTAMP_SECONDS="30s"), None,
         "'30s' is not a whole number of seconds"),
        ("a timestamp server that never answers", dict(signing, STEWMGR_SIGN_TIMESTAMP_URL=server.url,
                                                       STEWMGR_SIGN_TIMESTAMP_SECONDS="3"), "hang",
         "did not answer within 3 s"),
    ]
    results = []
    for label, variables, mode, message in bad:
        failures = []
        server.mode = mode or "answer"
        # Each goes into the folder that holds the signed package, which
        # must not survive a failed run either.
        status, output, directory = release.pack("signed", variables)
        if status == 0:
            failures.append("cpack succeeded")
        if message not in output:
            failures.append("the output does not say %r:\n%s" % (message, output))
        if "Traceback" in output:
            failures.append("a Python traceback:\n%s" % output)
        left = zips_under(directory)
        if left:
            failures.append("a package was left behind: %r" % left)
        results.append(("%s: stops, no package" % label, failures))
    server.mode = "answer"
    os.remove(pipe)
    return results


def expiring_case(release, keys, server):
    """A certificate that expires while the timestamp server takes its time:
    valid when it is checked, expired when it is stamped; the signature is
    not kept."""
    failures = []
    leaf, key = keys.issue("brief", "intermediate", CODE_SIGNING, days=(0, 65 / 86400))  # until 5 s from now
    server.mode = "hold"
    timer = threading.Timer(7, server.released.set)
    timer.start()
    try:
        status, output, directory = release.pack("signed", {
            "STEWMGR_SIGN_CERT": keys.chain("brief", leaf), "STEWMGR_SIGN_KEY": key,
            "STEWMGR_SIGN_TIMESTAMP_URL": server.url, "STEWMGR_SIGN_CA": keys.root})
    finally:
        timer.cancel()
        server.released.clear()
        server.mode = "answer"
    # Under a heavy load the check before signing may already see it expired.
    if status == 0 or not ("does not verify" in output or "expired on" in output):
        failures.append("cpack exited %d:\n%s" % (status, output))
    if zips_under(directory):
        failures.append("a package was left behind: %r" % zips_under(directory))
    return [("a certificate that expires while the timestamp server answers: stops, no package", failures)]


def secret_cases(release, calls):
    """No password in any recorded call, in CPack's output, or in a file
    under the build folder."""
    failures = []
    recorded = []
    for name in sorted(os.listdir(calls)):
        with open(os.path.join(calls, name)) as f:
            recorded.append((name, json.load(f)))
    if not any(name.startswith("osslsigncode-") for name, _ in recorded):
        failures.append("no call of osslsigncode was recorded: the stand-ins were not used")
    secrets = PASSWORDS
    for name, record in recorded:
        for where, texts in (("command line", [os.fsencode(a) for a in record["argv"]]),
                             ("environment", [os.fsencode(k) + b"=" + os.fsencode(v)
                                              for k, v in record["env"].items()])):
            if any(secret in text for secret in secrets for text in texts):
                failures.append("%s: a password is on its %s" % (name, where))
    for output in release.outputs:
        if any(secret in output for secret in secrets):
            failures.append("a password is in CPack's output")
            break
    for top, _, names in os.walk(release.build):
        for name in names:
            path = os.path.join(top, name)
            if not os.path.isfile(path):
                continue  # a named pipe would never end
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(secret in data for secret in secrets):
                failures.append("a password is in %s" % path)
    return [("%d calls of openssl and osslsigncode, the output and the build folder hold no password"
             % len(recorded), failures)]


# Another builder: this user seen as uid and gid 4321 (a user namespace),
# whose files the zip's owner fields would name.
# Where user namespaces cannot be made (a chroot, say), root runs it as
# that user instead, in a folder of its own, with the one file of the build
# folder that packing writes (the install manifest) lent to it.
ANOTHER_USER = ("unshare", "--user", "--map-user=4321", "--map-group=4321")
ANOTHER_USER_BY_ROOT = ("setpriv", "--reuid=4321", "--regid=4321", "--clear-groups")


def another_user(release, directory):
    """(the command that runs a pack as uid and gid 4321, None), or (None,
    why no such command works here)."""
    if call([*ANOTHER_USER, "true"]).returncode == 0:
        return ANOTHER_USER, None
    if os.geteuid() != 0:
        return None, "no user namespace can be made, and only root can pack as another user"
    probe = call([*ANOTHER_USER_BY_ROOT, release.cpack, "--version"])
    if probe.returncode != 0:
        return None, ("no user namespace can be made, and uid 4321 cannot run cpack here: %s"
                      % (probe.stdout + probe.stderr).decode("utf-8", "replace").strip())
    os.makedirs(directory)
    os.chown(directory, 4321, 4321)
    manifest = os.path.join(release.build, "install_manifest.txt")
    with open(manifest, "a"):
        pass
    os.chown(manifest, 4321, 4321)
    return ANOTHER_USER_BY_ROOT, None


def reproducible_cases(release, epoch):
    """The same zip from two folders under two time zones, and from another
    builder (uid and gid 4321), its entries dated at the pinned time."""
    failures = []
    zips = []
    as_another, why_not = another_user(release, os.path.join(release.work, "another-user"))
    packs = [("zone-tokyo", "Asia/Tokyo", ()), ("another folder, los-angeles", "America/Los_Angeles", ())]
    if as_another:
        packs.append(("another-user", "UTC", as_another))
    for folder, zone, wrap in packs:
        status, output, directory = release.pack(folder, {}, wrap=wrap, TZ=zone)
        if status != 0:
            failures.append("cpack in %r under TZ=%s failed:\n%s" % (folder, zone, output))
            continue
        with open(os.path.join(directory, release.name), "rb") as f:
            zips.append(f.read())
    if as_another == ANOTHER_USER_BY_ROOT:
        os.chown(os.path.join(release.build, "install_manifest.txt"), 0, 0)
    if len(zips) == len(packs):
        if len(set(zips)) != 1:
            failures.append("the zips packed in %d folders, under %d time zones, differ" % (len(packs), len(packs)))
        wanted = time.gmtime(int(epoch))[:6]
        with zipfile.ZipFile(io.BytesIO(zips[0])) as archive:
            for info in archive.infolist():
                if info.date_time != tuple(wanted[:5]) + (wanted[5] // 2 * 2,):
                    failures.append("%s is dated %r, not the pinned time %r (UTC)" % (info.filename, info.date_time,
                                                                                     wanted))
    results = [("%d folders (one with a blank and a comma), %d time zones%s: the same zip, dated at the pinned "
                "time" % (len(packs), len(packs), ", two users" if as_another else ""), failures)]
    if not as_another:
        # Said, not counted as passed.
        results.append(("another builder, uid and gid 4321: the same zip", None, why_not))
    return results


def pattern_folder_case(release):
    """CPack reads its package folder's path as a glob: a folder whose path
    holds a bracket is refused by name rather than given an empty zip."""
    status, output, directory = release.pack("brackets [x]", {})
    failures = [] if status != 0 else ["cpack succeeded"]
    if "which CPack reads as a pattern" not in output:
        failures.append("the output does not say why:\n%s" % output)
    if zips_under(directory):
        failures.append("a package was left behind: %r" % zips_under(directory))
    return [("a package folder with brackets in its path: refused, no package", failures)]


FULL_DISK = r"""
size=$1 mount_point=$2 out=$3; shift 3
mount -t tmpfs -o "size=${size}k" stewmgr-full "$mount_point" || exit 97
"$@"; status=$?
find "$mount_point" -name '*.zip' -o -name '*.sha256' -o -name '*.partial' >"$out/left"
cp "$mount_point"/pack/*.zip* "$out/" 2>/dev/null
exit $status
"""


# Where no mount namespace can be made (a chroot): a limit on the size of
# any file written, SIGXFSZ ignored so that the write fails instead.
WRITE_LIMIT = (sys.executable, "-c", "import os, resource, signal, sys\n"
               "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
               "resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[1]), int(sys.argv[1])))\n"
               "os.execvp(sys.argv[2], sys.argv[2:])")


def full_disk_cases(release):
    """Packs onto a tmpfs of 4 KiB, then 4 KiB more each time, until the
    package fits: every run before that fails, with a message and no zip,
    checksum or half-written file left; the first that fits is whole.
    Without mount namespaces, a limit on each file's size stands in for
    the tmpfs."""
    namespace = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]
    mounts = call([*namespace, "true"]).returncode == 0
    failures = []
    failed_sizes = []
    size = 4
    while size <= 1024:
        case = os.path.join(release.work, "full-%d" % size)
        if mounts:
            mount_point, out = os.path.join(case, "mnt"), os.path.join(case, "out")
            os.makedirs(mount_point)
            os.makedirs(out)
            folder = os.path.join(mount_point, "pack")
            wrap = [*namespace, "sh", "-c", FULL_DISK, "sh", str(size), mount_point, out]
        else:
            folder = out = os.path.join(case, "pack")
            wrap = [*WRITE_LIMIT, str(size * 1024)]
        status, output, _ = release.pack(folder, {}, wrap=wrap)
        if status == 97:
            failures.append("cannot mount a tmpfs to fill:\n%s" % output)
            break
        if status == 0:
            release.package(out, failures)
            break
        if mounts:
            with open(os.path.join(out, "left")) as f:
                left = f.read().split()
        else:
            left = zips_under(folder)
        if left or not any(m in output for m in ("no package written", "No space left on device", "File too large")):
            failures.append("with %d KiB, cpack exited %d and left %r:\n%s" % (size, status, left, output))
        failed_sizes.append(size)
        size += 4
    if not failures and not failed_sizes:
        failures.append("the package fit into the smallest size, %d KiB: the disk was never full" % size)
    how = "a tmpfs" if mounts else "a limit on each file's size (no mount namespace here)"
    return [("a full disk, %s: each of %d sizes from 4 KiB fails and leaves no package; at %d KiB, a whole one"
             % (how, len(failed_sizes), size), failures)]


def concurrent_case(release, keys, server, cert, key):
    """A second run into the folder of one that is signing stops at once,
    and the first one's package is whole."""
    failures = []
    directory = os.path.join(release.work, "locked")
    signing = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
               "STEWMGR_SIGN_TIMESTAMP_URL": server.url, "STEWMGR_SIGN_CA": keys.root}
    server.mode = "hold"
    before = server.requests
    first = subprocess.Popen(release.command(directory), env=release.environment(signing), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    try:
        if not server.asked_since(before, first):
            failures.append("the first run never asked the timestamp server")
        else:
            status, output, _ = release.pack("locked", {})
            if status == 0 or "another release is being packed into" not in output:
                failures.append("the second run, while the first signs, exited %d:\n%s" % (status, output))
    finally:
        server.released.set()
        output = first.communicate(timeout=TIMEOUT)[0]
        server.released.clear()
        server.mode = "answer"
    release.outputs.append(output)
    if first.returncode != 0:
        failures.append("the first run failed:\n%s" % output.decode("utf-8", "replace"))
    else:
        packed = release.package(directory, failures)
        if packed is not None:
            verify(release, packed, keys, failures, timestamped=True)
    return [("a second run into the folder of one that is signing stops; the first one's package is whole",
             failures)]


def ended_signing_case(release, source, keys, server, cert, key, calls):
    """SIGTERM to sign.py while osslsigncode waits for the timestamp server
    ends osslsigncode too, and leaves the exe as it was."""
    failures = []
    folder = os.path.join(release.work, "ended")
    os.makedirs(folder)
    exe = os.path.join(folder, "stewmgr.exe")
    with open(exe, "wb") as f:
        f.write(release.exe)
    signing = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
               "STEWMGR_SIGN_TIMESTAMP_URL": server.url, "STEWMGR_SIGN_TIMESTAMP_SECONDS": "600",
               "STEWMGR_SIGN_CA": keys.root}
    server.mode = "hang"
    before, recorded = server.requests, set(os.listdir(calls))
    signer = subprocess.Popen([sys.executable, os.path.join(source, "release", "sign.py"), "--description", "test",
                               exe], env=release.environment(signing), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
    try:
        asked = server.asked_since(before, signer)
        tools = [int(name.split("-")[1].split(".")[0]) for name in set(os.listdir(calls)) - recorded
                 if name.startswith("osslsigncode-")]
        signer.send_signal(signal.SIGTERM)
        output = signer.communicate(timeout=TIMEOUT)[0]
        if not asked or not tools:
            failures.append("osslsigncode never asked the timestamp server:\n%s" % output.decode("utf-8", "replace"))
    finally:
        if signer.poll() is None:
            signer.kill()
        server.released.set()
        server.released.clear()
        server.mode = "answer"
    release.outputs.append(output)
    if signer.returncode == 0:
        failures.append("sign.py ended by SIGTERM exited 0")
    for pid in tools:
        try:
            with open("/proc/%d/stat" % pid) as f:
                running = f.read().rsplit(")", 1)[1].split()[0] != "Z"
        except FileNotFoundError:
            running = False
        if running:
            failures.append("osslsigncode (pid %d) still runs after sign.py ended" % pid)
            os.kill(pid, signal.SIGKILL)
    with open(exe, "rb") as f:
        if f.read() != release.exe:
            failures.append("the exe changed")
    if os.listdir(folder) != ["stewmgr.exe"]:
        failures.append("sign.py left %r" % os.listdir(folder))
    return [("SIGTERM to sign.py while it waits for the timestamp server ends osslsigncode too", failures)]


PROBE = """cmake_minimum_required(VERSION 3.25)
project(probe NONE)
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)  # as the release's: packing builds nothing
# Each step records a digest of the password it sees (record.cmake):
# configure, build and test here, the package step in CPack's project file.
set(step configure)
include(${CMAKE_SOURCE_DIR}/record.cmake)
add_custom_target(probe ALL COMMAND ${CMAKE_COMMAND} -Dstep=build -P ${CMAKE_SOURCE_DIR}/record.cmake)
enable_testing()
add_test(NAME probe COMMAND ${CMAKE_COMMAND} -Dstep=test -P ${CMAKE_SOURCE_DIR}/record.cmake)
set_tests_properties(probe PROPERTIES LABELS release)
file(WRITE ${CMAKE_BINARY_DIR}/package.cmake "set(step package)\ninclude(${CMAKE_SOURCE_DIR}/record.cmake)\n")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package.cmake)
include(CPack)
"""
RECORD = """string(SHA256 seen "$ENV{STEWMGR_SIGN_PASSWORD}")
file(WRITE "${CMAKE_CURRENT_LIST_DIR}/${step}.seen" "${seen}")
"""


def preset_environment_case(source):
    """The release's steps, on a probe project with our presets, with the
    password set: configure, build and test see none, the package step (which
    signs) sees it."""
    failures = []
    with tempfile.TemporaryDirectory() as probe:
        shutil.copy(os.path.join(source, "CMakePresets.json"), probe)
        shutil.copytree(os.path.join(source, "cmake"), os.path.join(probe, "cmake"))
        for name, text in (("CMakeLists.txt", PROBE), ("record.cmake", RECORD)):
            with open(os.path.join(probe, name), "w") as f:
                f.write(text)
        # The steps one by one, as BUILDING.md's release instructions run
        # them (a workflow run hands the caller's environment to its build
        # step, whatever the build preset says: CMake 3.25).
        for step in (["cmake", "--preset"], ["cmake", "--build", "--preset"], ["ctest", "--preset"],
                     ["cpack", "--preset"]):
            done = call([*step, "release"], cwd=probe, env=dict(os.environ, STEWMGR_SIGN_PASSWORD=PASSWORD))
        for step, wanted in (("configure", ""), ("build", ""), ("test", ""), ("package", PASSWORD)):
            try:
                with open(os.path.join(probe, step + ".seen")) as f:
                    seen = f.read().strip()
            except FileNotFoundError:
                failures.append("the %s step did not run:\n%s" % (step, (done.stdout + done.stderr).decode()))
                break
            if seen != hashlib.sha256(wanted.encode()).hexdigest():
                failures.append("the %s step sees %s" % (step, "no password" if wanted else "the password"))
    return [("the password reaches the release's package step alone, not configure, build or test", failures)]


def stale_package_case(release, source, work):
    """Configuring removes an earlier package before anything can fail: a
    configure that fails at once (no such toolchain) leaves none."""
    build = os.path.join(work, "stale")
    package = os.path.join(build, "package")
    staged = os.path.join(package, "_CPack_Packages", "win64", "ZIP")
    os.makedirs(staged, exist_ok=True)
    for path in (os.path.join(package, release.name), os.path.join(package, release.name + ".sha256"),
                 os.path.join(staged, release.name)):
        with open(path, "w") as f:
            f.write("an earlier run's package\n")
    done = call(["cmake", "-S", source, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(work, "none.cmake")])
    failures = [] if done.returncode != 0 else ["configuring with no toolchain succeeded"]
    if os.path.exists(package):
        failures.append("after a failed configure, %s still holds %r" % (package, zips_under(package)))
    return [("a configure that fails removes an earlier package", failures)]


def epoch_cases(source, work, toolchain):
    """A SOURCE_DATE_EPOCH the zip cannot carry stops the configure step
    with a message naming it; one before 1980 is clamped."""
    results = []
    for value, message, status in (("abc", "must be a whole number of seconds", 1),
                                   ("1 ", "must be a whole number of seconds", 1),
                                   ("-1", "must be a whole number of seconds", 1),
                                   ("99999999999", "after 2107", 1),
                                   ("0", "the entries are dated 1980-01-01", 0)):
        build = os.path.join(work, "epoch")
        shutil.rmtree(build, ignore_errors=True)
        done = call(["cmake", "-S", source, "-B", build, "-DCMAKE_TOOLCHAIN_FILE=" + toolchain],
                    env=dict(os.environ, SOURCE_DATE_EPOCH=value))
        output = (done.stdout + done.stderr).decode("utf-8", "replace")
        failures = []
        if (done.returncode != 0) != bool(status) or message not in " ".join(output.split()):
            failures.append("configure exited %d:\n%s" % (done.returncode, output[-2000:]))
        results.append(("SOURCE_DATE_EPOCH=%r: %s" % (value, "refused" if status else "clamped"), failures))
    shutil.rmtree(os.path.join(work, "epoch"), ignore_errors=True)
    return results


def main():
    cpack, build, exe, version, epoch, source, toolchain = sys.argv[1:8]
    work = os.path.join(build, "release-check")
    shutil.rmtree(work, ignore_errors=True)
    # The release's own package folder: these checks pack elsewhere, and
    # leave it as they found it.
    own_package = os.path.join(build, "package")
    mark = os.path.join(own_package, "left alone by the release checks")
    os.makedirs(own_package, exist_ok=True)
    with open(mark, "w"):
        pass
    keys = Keys(os.path.join(work, "keys"))
    path, calls = make_stand_ins(os.path.join(work, "stand-ins"))
    release = Release(cpack, build, exe, version, path)
    leaf, key = keys.issue("signer", "intermediate", CODE_SIGNING, password=PASSWORD.encode())
    cert = keys.chain("signer", leaf)
    server = TimestampServer(keys)
    results = []
    try:
        failures = []
        status, output, directory = release.pack("unsigned", {})
        if status != 0:
            failures.append("cpack failed:\n%s" % output)
        packed = release.package(directory, failures)
        if packed is not None and packed != release.exe:
            failures.append("the packed stewmgr.exe is not the exe as built")
        if output.count("stewmgr.exe is not signed") != 1:
            failures.append("no one line saying the exe is unsigned:\n%s" % output)
        results.append(("no certificate: an unsigned package", failures))
        results += signed_cases(release, keys, server, cert, key)
        results += bad_cases(release, keys, server, cert, key)
        results += reproducible_cases(release, epoch)
        results += expiring_case(release, keys, server)
        results += pattern_folder_case(release)
        results += full_disk_cases(release)
        results += concurrent_case(release, keys, server, cert, key)
        results += ended_signing_case(release, source, keys, server, cert, key, calls)
        results += secret_cases(release, calls)
        results += stale_package_case(release, source, work)
        results += preset_environment_case(source)
        results += epoch_cases(source, work, toolchain)
    finally:
        server.close()
    results.append(("the release's own package folder left alone", [] if os.path.exists(mark) else
                    ["%s was removed" % own_package]))
    if os.path.exists(mark):
        os.remove(mark)

    failed = skipped = 0
    for label, failures, *why_not in results:
        if failures is None:
            print("skip release: %s: not run here, %s" % (label, why_not[0]))
            skipped += 1
            continue
        print("%s release: %s" % ("FAIL" if failures else "ok  ", label))
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    print("%d passed, %d failed, %d not run" % (len(results) - failed - skipped, failed, skipped))
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
