"""Throwaway signing for the release's tests and rehearsal: a CA chain
made with openssl (Keys) and an RFC 3161 timestamp server on 127.0.0.1
(TimestampServer), whose answers the tests choose."""
import http.server
import os
import ssl
import subprocess
import tempfile
import threading
import time

TIMEOUT = 300
TRICKLE_SECONDS = 60  # longer than any limit the tests set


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

    def __init__(self, folder, bits=2048, root_extensions=(), root_digest="sha256"):
        self.folder = folder
        self.bits = bits
        os.makedirs(folder)
        self.root = self.self_signed(
            "root",
            "root",
            ("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign", *root_extensions),
            digest=root_digest,
        )
        self.intermediate = self.issue("intermediate", "root", CA_EXTENSIONS)[0]

    def self_signed(self, name, subject, extensions, digest="sha256"):
        """A self-signed certificate "CN=stewmgr test <subject>" for a new
        RSA key, with these extensions (openssl -addext lines), signed with
        digest."""
        cert = self.path(name + ".crt")
        addext = [arg for extension in extensions for arg in ("-addext", extension)]
        openssl(
            "req",
            "-x509",
            "-newkey",
            "rsa:%d" % self.bits,
            "-noenc",
            "-keyout",
            self.path(name + ".key"),
            "-out",
            cert,
            "-days",
            "3",
            "-subj",
            "/CN=stewmgr test %s" % subject,
            "-" + digest,
            *addext
        )
        return cert

    def path(self, name):
        return os.path.join(self.folder, name)

    def issue(
        self,
        name,
        issuer,
        extensions,
        password=None,
        days=(0, 2),
        key_form="PEM",
        bits=None,
        kind="RSA",
        digest="sha256",
        reissue=None,
        same_key=None,
        subject=None,
    ):
        """Issues a certificate, signed with digest, for a new key: RSA or
        RSA-PSS (of the folder's size unless bits is given), ED25519, ED448,
        or EC on the curve that kind names (digest None for an Ed25519 or
        Ed448 issuer, which hashes nothing itself); or, reissuing the certificate of that name
        (its key unencrypted PEM), for its subject and key.  days are its
        validity, relative to today.  same_key names a certificate (its key
        unencrypted PEM) whose key the new one gets under its own subject;
        subject, an openssl -subj in place of "/CN=stewmgr test <name>".
        Returns (certificate, key)."""
        key, cert = self.path(name + ".key"), self.path(name + ".crt")
        plain = self.path(name + ".plain.key")
        if reissue or same_key:
            openssl("pkey", "-in", self.path((reissue or same_key) + ".key"), "-out", plain)
        elif kind in ("ED25519", "ED448"):
            openssl("genpkey", "-algorithm", kind, "-out", plain)
        elif kind in ("RSA", "RSA-PSS"):
            openssl(
                "genpkey", "-algorithm", kind, "-pkeyopt", "rsa_keygen_bits:%d" % (bits or self.bits), "-out", plain
            )
        else:
            openssl(
                "genpkey",
                "-algorithm",
                "EC",
                "-pkeyopt",
                "ec_paramgen_curve:" + kind,
                "-pkeyopt",
                "ec_param_enc:named_curve",
                "-out",
                plain,
            )
        request = self.path(name + ".csr")
        openssl(
            "req", "-new", "-key", plain, "-subj", subject or "/CN=stewmgr test %s" % (reissue or name), "-out", request
        )
        if password is None:
            openssl("pkey", "-in", plain, "-outform", key_form, "-out", key)
        else:
            openssl(
                "pkcs8",
                "-topk8",
                "-v2",
                "aes256",
                "-in",
                plain,
                "-outform",
                key_form,
                "-out",
                key,
                "-passout",
                "stdin",
                secret=password + b"\n",
            )
        os.remove(plain)
        database = self.path(issuer + ".db")
        os.makedirs(database, exist_ok=True)
        for name_, text in (("index.txt", ""), ("serial", "1000\n")):
            if not os.path.exists(os.path.join(database, name_)):
                with open(os.path.join(database, name_), "w") as f:
                    f.write(text)
        config = self.path(issuer + ".cnf")
        with open(config, "w") as f:
            f.write(
                "[ca]\ndefault_ca = issuer\n[issuer]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
                "serial = %s/serial\ncertificate = %s\nprivate_key = %s\ndefault_md = sha256\n"
                "policy = anything\nunique_subject = no\n[anything]\ncommonName = supplied\norganizationName = optional\n"
                "organizationalUnitName = optional\n"
                % (database, database, database, self.path(issuer + ".crt"), self.path(issuer + ".key"))
            )
        extension_file = self.path(name + ".ext")
        with open(extension_file, "w") as f:
            f.write(extensions)
        now = time.time()
        start, end = (time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + day * 86400 - 60)) for day in days)
        openssl(
            "ca",
            "-batch",
            "-notext",
            "-config",
            config,
            "-in",
            request,
            "-out",
            cert,
            "-startdate",
            start,
            "-enddate",
            end,
            "-extfile",
            extension_file,
            *(("-md", digest) if digest else ())
        )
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
    signed, whatever was asked, 'trickle' answers a query with garbage,
    and one for a digest of zeros (the release's own question after a
    failure) a byte a second, 'flood' answers with bytes without end,
    'refuse-flood' refuses as 'refuse' does, and answers a digest of zeros
    with HTTP 500 and a body without end.
    With tls, it serves https, its certificate issued by the keys' own
    intermediate for 127.0.0.1."""

    daemon_threads = True

    def __init__(self, keys, tls=False):
        super().__init__(("127.0.0.1", 0), TimestampHandler)
        if tls:
            server_cert, server_key = keys.issue(
                "https-server",
                "intermediate",
                LEAF_EXTENSIONS.replace("digitalSignature", "digitalSignature,keyEncipherment")
                + "extendedKeyUsage=serverAuth\n"
                "subjectAltName=IP:127.0.0.1\n",
            )
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(keys.chain("https-server", server_cert), server_key)
            self.socket = context.wrap_socket(self.socket, server_side=True)
        self.keys = keys
        self.mode = "answer"
        self.requests = 0
        self.last_reply = b""
        self.released = threading.Event()
        cert, _ = keys.issue("tsa", "intermediate", TIMESTAMPING)
        self.config = keys.path("tsa.cnf")
        with open(self.config, "w") as f:
            f.write(
                "[tsa]\ndefault_tsa = here\n[here]\nserial = %s\nsigner_cert = %s\ncerts = %s\n"
                "signer_key = %s\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\n"
                "digests = sha1, sha256, sha384, sha512\naccuracy = secs:1\ness_cert_id_alg = sha256\n"
                % (keys.path("tsa.serial"), cert, keys.intermediate, keys.path("tsa.key"))
            )
        with open(keys.path("tsa.serial"), "w") as f:
            f.write("01\n")
        self.url = "%s://127.0.0.1:%d/" % ("https" if tls else "http", self.server_address[1])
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
        if mode == "flood":
            self.flood(200)
            return
        if mode == "trickle":
            self.zero_digest = bytes(32) in query
            self.trickle()
            return
        if mode == "refuse-flood" and bytes(32) in query:
            self.flood(500, "Refused")
            return
        if mode in ("refuse", "refuse-flood"):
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
                openssl(
                    "ts",
                    "-reply",
                    "-config",
                    server.config,
                    "-queryfile",
                    os.path.join(folder, "query.tsq"),
                    "-out",
                    os.path.join(folder, "reply.tsr"),
                )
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

    def flood(self, status, *reason):
        """A status, then a body without end, as fast as it is read."""
        self.send_response(status, *reason)
        if status == 200:
            self.send_header("Content-Type", "application/timestamp-reply")
        self.end_headers()
        block = bytes(1 << 20)
        try:
            while not self.server.released.is_set():
                self.wfile.write(block)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def trickle(self):
        server = self.server
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.end_headers()
        try:
            if not self.zero_digest:
                self.wfile.write(b"this is no timestamp reply")
                return
            for _ in range(TRICKLE_SECONDS):
                if server.released.wait(1):
                    return
                self.wfile.write(b"x")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
