"""Signing: the whole release signed, under strace -f (a package whose
exe verifies against the root alone, with a timestamp; the password in
no process the release starts, its output or a file; a second run while
it signs stops at once), and the certificate forms it signs with; the
signing step on its own against timestamp servers is
test_timestamps.py's."""
import base64
import hashlib
import os
import re
import shutil
import subprocess
import unittest

from pki import CODE_SIGNING, LEAF_EXTENSIONS, TimestampServer
from release_fixture import (
    EXE,
    PASSWORD,
    TIMEOUT,
    VERSION,
    Signing,
    check_package,
    environment,
    fresh_work,
    make_repository,
    published,
    run_release,
    signing_settings,
    verify,
)
from stewtools.release import signing


def setUpModule():
    global WORK, SIGNER
    WORK = fresh_work()
    SIGNER = Signing(os.path.join(WORK, "keys"))


def tearDownModule():
    SIGNER.close()


def change_version(repo):
    """What a later commit might change while a release runs: the version
    and the package's text."""
    for name, old, new in (
        ("CMakeLists.txt", "VERSION ", "VERSION 9.8.7 # "),
        ("release/README.txt.in", "stewmgr @PROJECT_VERSION@", "changed @PROJECT_VERSION@"),
    ):
        path = os.path.join(repo, name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))


CLONE = re.compile(rb"^(\d+) .*\b(?:clone3?|v?fork)(?:\(| resumed>).* = (\d+)$")
EXEC = re.compile(rb'^(\d+) +(?:<\.\.\. )?execve\("([^"]+)"')


def release_python(line):
    """Whether line is the exec of Python running tools/release."""
    found = EXEC.match(line)
    return bool(found) and os.path.basename(found.group(2)).startswith(b"python") and b'tools/release"' in line


def started_by_release(lines):
    """The execve lines of the processes that the release's Python started
    (not the wrapper or an interpreter's shims before it); None when it
    never ran.  A vfork's child may exec before its parent's line says
    which pid it got, so the family is found first."""
    starts = [i for i, line in enumerate(lines) if release_python(line)]
    if not starts:
        return None
    # The last such exec is Python's own: an interpreter's shim (pyenv's,
    # say) before it execs with the same arguments, and starts programs
    # of its own with the password still in the environment.
    release_pid = EXEC.match(lines[starts[-1]]).group(1)
    starts = [i for i in starts if EXEC.match(lines[i]).group(1) == release_pid][-1:]
    family, edges = {release_pid}, []
    for i, line in enumerate(lines):
        clone = CLONE.match(line)
        if clone and (clone.group(1) != release_pid or i > starts[0]):
            edges.append(clone.groups())
    for parent, child in edges:  # in the order the children were made
        if parent in family:
            family.add(child)
    family.discard(release_pid)
    return [line for line in lines if EXEC.match(line) and EXEC.match(line).group(1) in family]


def secrets_seen(trace, output, repo, secrets):
    """What is wrong: a secret seen where it must not be, or a trace that
    is not the release's."""
    failures = []
    with open(trace, "rb") as f:
        lines = f.read().splitlines()
    started = started_by_release(lines)
    if started is None:
        return ["strace saw no Python run tools/release"]
    programs = {os.path.basename(EXEC.match(line).group(2)) for line in started}
    for tool in (b"openssl", b"osslsigncode", b"cmake", b"git"):
        if tool not in programs:
            failures.append("strace saw no %s: the trace is not the release's" % tool.decode())
    # strace writes " and \ escaped; the caller's own exec shows the
    # password is seen where it is.
    traced = [secret.replace(b"\\", b"\\\\").replace(b'"', b'\\"') for secret in secrets]
    if not any(secret in line for secret in traced for line in lines if release_python(line)):
        failures.append("strace does not show the password even where it was given")
    for line in started:
        if any(secret in line for secret in traced + secrets):
            failures.append("a started program holds the password: %s" % line[:200].decode("utf-8", "replace"))
            break
    if any(secret in output for secret in secrets):
        failures.append("the password is in the release's output")
    for folder, _, names in os.walk(os.path.join(repo, "build")):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if any(secret in f.read() for secret in secrets):
                        failures.append("the password is in %s" % path)
    return failures


class SignedRelease(unittest.TestCase):
    """The whole release signed, under strace -f; a second run while the
    first waits for the timestamp server."""

    @classmethod
    def setUpClass(cls):
        server = SIGNER.server
        cls.repo = repo = make_repository(os.path.join(WORK, "signed"))
        cls.trace = trace = os.path.join(WORK, "strace.log")
        settings = SIGNER.settings(STEWMGR_SIGN_TIMESTAMP_URL=server.url, STEWMGR_SIGN_REQUIRED="1")
        server.mode = "hold"
        before = server.requests
        first = subprocess.Popen(
            [
                "strace",
                "-f",
                "-qq",
                "-e",
                "trace=execve,clone,clone3,fork,vfork",
                "-v",
                "-s",
                "100000",
                "-o",
                trace,
                "./tools/release",
            ],
            cwd=repo,
            env=environment(settings),
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
        )
        cls.second = None
        try:
            cls.asked = server.asked_since(before, first)
            if cls.asked:
                change_version(repo)
                cls.second = run_release(repo, environment())
        finally:
            server.released.set()
            cls.output = first.communicate(timeout=TIMEOUT)[0]
            server.released.clear()
            server.mode = "answer"
        cls.status = first.returncode

    def test_signed_package(self):
        """Signed, timestamped, required: a package whose exe verifies
        against the root; a second run, and sources changed while it signs,
        change nothing."""
        text = self.output.decode("utf-8", "replace")
        self.assertTrue(self.asked, "the signed run never asked the timestamp server")
        status, output, _ = self.second
        self.assertNotEqual(status, 0, "a second run while the first signs: %s" % output)
        self.assertIn("another release is running", output)
        self.assertEqual(self.status, 0, text)
        files = published(self.repo)
        verify(self, check_package(self, files, signed=True), SIGNER.keys, WORK)
        name = "stewmgr-%s-win64.zip" % VERSION
        self.assertEqual(
            text.splitlines()[-1],
            "release: package build/release/package/%s: %s" % (name, hashlib.sha256(files[name]).hexdigest()),
            "the last line: the package's path and SHA-256",
        )
        with open(self.trace, "rb") as f:
            lines = f.read().splitlines()
        last = {EXEC.match(line).group(1): line for line in started_by_release(lines) or []}
        ran = list(last.values())  # each process's last exec: the one that ran, not PATH's misses before it
        checks = [line for line in ran if b"check_exe.py" in line]
        self.assertEqual(
            [b'"--signed"' in line for line in checks],
            [False, True],
            "the image check did not run on the built exe and then, --signed, on the signed one",
        )
        configures = [line for line in ran if b'/cmake/release.cmake", "-S"' in line]
        self.assertEqual(len(configures), 2, "the two builds are not configured from copies in build/release/")
        self.assertTrue(all(b'"-S", "build/release/' in line for line in configures), configures)

    def test_password_in_no_process(self):
        """The password in no process the release starts, its output or a
        file; the wrapper starts nothing before Python."""
        self.assertEqual(secrets_seen(self.trace, self.output, self.repo, [PASSWORD]), [])
        with open(self.trace, "rb") as f:
            lines = f.read().splitlines()
        wrapper = EXEC.match(lines[0]).group(1)
        for line in lines:
            if (
                EXEC.match(line)
                and EXEC.match(line).group(1) == wrapper
                and os.path.basename(EXEC.match(line).group(2)).startswith(b"python")
            ):
                break
            clone = CLONE.match(line)
            self.assertFalse(
                clone and clone.group(1) == wrapper,
                "the wrapper started a program before Python: %s" % line.decode("utf-8", "replace"),
            )


def signature_of(signed, folder):
    """The signer's certificate and the certificates the signature carries
    (DER, sorted), as OpenSSL reads the signature."""
    path = os.path.join(folder, "signature.pem")
    subprocess.run(
        ["osslsigncode", "extract-signature", "-pem", "-in", signed, "-out", path], capture_output=True, check=True
    )
    signer = subprocess.run(
        [
            "openssl",
            "smime",
            "-verify",
            "-inform",
            "PEM",
            "-in",
            path,
            "-noverify",
            "-nosigs",
            "-signer",
            "/dev/stdout",
            "-out",
            "/dev/null",
        ],
        capture_output=True,
        check=True,
    ).stdout
    bag = subprocess.run(["openssl", "pkcs7", "-in", path, "-print_certs"], capture_output=True, check=True).stdout
    return der_blocks(signer), sorted(der_blocks(bag))


def der_blocks(pem):
    return [base64.b64decode(block) for block in re.findall(rb"(?ms)^-----BEGIN CERTIFICATE-----$(.*?)^-----END", pem)]


def der(path):
    return subprocess.run(["openssl", "x509", "-in", path, "-outform", "DER"], capture_output=True, check=True).stdout


def pem_text(path, header=b"CERTIFICATE", indent=b""):
    """A certificate's PEM under another header, each line indented."""
    with open(path, "rb") as f:
        text = f.read().replace(b"CERTIFICATE-----", header + b"-----")
    return b"".join(indent + line for line in text.splitlines(True))


def forms_table(keys):
    """Certificate files in the forms OpenSSL reads: (label, the file's
    parts, key, what replaces the file and key after the check (or None),
    expected: the certificate that signs and those carried, or the texts
    of the refusal; and the CA file, when not the root's own)."""
    leaf, key = keys.issue("form-leaf", "intermediate", CODE_SIGNING)
    inter = keys.intermediate
    decoys = {
        kind: keys.issue("decoy-" + kind, "intermediate", extensions, same_key="form-leaf", digest=digest)[0]
        for kind, extensions, digest in (
            ("lifetime", CODE_SIGNING + "extendedKeyUsage=codeSigning,1.3.6.1.4.1.311.10.3.13\n", "sha256"),
            ("ca", "basicConstraints=critical,CA:TRUE\nextendedKeyUsage=codeSigning\n", "sha256"),
            ("sha1", CODE_SIGNING, "sha1"),
            ("no-usages", LEAF_EXTENSIONS, "sha256"),
            ("good", CODE_SIGNING, "sha256"),
        )
    }
    direct, direct_key = keys.issue("form-direct", "root", CODE_SIGNING)
    other, other_key = keys.issue("form-other", "intermediate", CODE_SIGNING)
    trusted = keys.path("form-trusted.crt")
    subprocess.run(
        ["openssl", "x509", "-in", leaf, "-trustout", "-addtrust", "codeSigning", "-out", trusted], check=True
    )
    x509_ca = keys.path("form-x509-root.pem")
    with open(x509_ca, "wb") as f:
        f.write(b"our root\n" + pem_text(keys.root, b"X509 CERTIFICATE") + b"end\n")
    refused = "(CN = stewmgr test decoy-%s) "
    return [
        (
            "an X509 CERTIFICATE header: signed by it",
            [pem_text(leaf, b"X509 CERTIFICATE"), inter],
            key,
            None,
            (leaf, [leaf, inter]),
        ),
        ("a TRUSTED CERTIFICATE header: signed by it", [trusted, inter], key, None, (leaf, [leaf, inter])),
        (
            "text around and between the blocks: signed by the leaf",
            [
                b"Bag Attributes\n    localKeyID: 01\nsubject=/CN=stewmgr test form-leaf\n",
                leaf,
                b"between\n",
                inter,
                b"after\n",
            ],
            key,
            None,
            (leaf, [leaf, inter]),
        ),
        ("DER, a leaf that the root issued: signed by it", [der(direct)], direct_key, None, (direct, [direct])),
        (
            "a decoy with the leaf's key and the lifetime-signing usage, under an X509 CERTIFICATE header, first",
            [pem_text(decoys["lifetime"], b"X509 CERTIFICATE"), leaf, inter],
            key,
            None,
            (refused % "lifetime" + "has the lifetime-signing usage",),
        ),
        (
            "a CA decoy with the leaf's key first",
            [pem_text(decoys["ca"], b"X509 CERTIFICATE"), leaf, inter],
            key,
            None,
            (refused % "ca" + "is a CA certificate",),
        ),
        (
            "a SHA-1 decoy with the leaf's key first",
            [decoys["sha1"], leaf, inter],
            key,
            None,
            (refused % "sha1" + "is signed with SHA-1",),
        ),
        (
            "a decoy with the leaf's key and no extended key usage first",
            [decoys["no-usages"], leaf, inter],
            key,
            None,
            (refused % "no-usages" + "is not meant for code signing",),
        ),
        (
            "the leaf indented, a lifetime-signing decoy after it: the decoy is what OpenSSL reads first",
            [pem_text(leaf, indent=b"    "), decoys["lifetime"], inter],
            key,
            None,
            (refused % "lifetime" + "has the lifetime-signing usage",),
        ),
        (
            "the leaf indented, a good decoy after it: signed by the decoy, which was checked",
            [pem_text(leaf, indent=b"  "), decoys["good"], inter],
            key,
            None,
            (decoys["good"], [decoys["good"], inter]),
        ),
        (
            "a good decoy with the leaf's key after the leaf: signed by the leaf, both carried",
            [leaf, decoys["good"], inter],
            key,
            None,
            (leaf, [leaf, decoys["good"], inter]),
        ),
        (
            "the file and the key swapped after the check for a refused decoy first: signed by the checked leaf",
            [leaf, inter],
            key,
            ([decoys["lifetime"], leaf, inter], other_key),
            (leaf, [leaf, inter]),
        ),
        (
            "the file and the key swapped after the check for another good leaf: signed by the checked leaf",
            [leaf, inter],
            key,
            ([other, inter], other_key),
            (leaf, [leaf, inter]),
        ),
        (
            "the CA file's root under an X509 CERTIFICATE header, text around it: signed by the leaf",
            [leaf, inter],
            key,
            None,
            (leaf, [leaf, inter]),
            x509_ca,
        ),
    ]


def write_parts(path, parts):
    with open(path, "wb") as out:
        for part in parts:
            if isinstance(part, bytes):
                out.write(part)
            else:
                with open(part, "rb") as f:
                    out.write(f.read())


class CertificateForms(unittest.TestCase):
    def test_what_is_checked_signs(self):
        """The certificate file as OpenSSL reads it, once: the certificate
        that signs is the one checked, the signature carries what was
        checked, and a file changed after the check changes nothing."""
        keys = SIGNER.keys
        for number, (label, parts, key, swap, expected, *ca) in enumerate(forms_table(keys)):
            with self.subTest(label):
                folder = os.path.join(WORK, "form-%d" % number)
                os.makedirs(folder)
                cert, key_copy = os.path.join(folder, "cert"), os.path.join(folder, "key")
                write_parts(cert, parts)
                shutil.copyfile(key, key_copy)
                copy, signed = os.path.join(folder, "in.exe"), os.path.join(folder, "stewmgr.exe")
                shutil.copyfile(EXE, copy)
                parsed = signing_settings(
                    {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key_copy, "STEWMGR_SIGN_CA": (ca or [keys.root])[0]}
                )
                if not isinstance(expected[-1], list):  # the texts of a refusal
                    with self.assertRaises(signing.SigningError) as refused:
                        signing.check(parsed)
                    for text in expected:
                        self.assertIn(text, str(refused.exception))
                    continue
                checked = signing.check(parsed)
                if swap:
                    write_parts(cert, swap[0])
                    shutil.copyfile(swap[1], key_copy)
                signing.sign(parsed, copy, signed, "t", checked)
                signer, bag = signature_of(signed, folder)
                self.assertEqual(signer, [der(expected[0])], "not signed by %s" % expected[0])
                self.assertEqual(bag, sorted(der(path) for path in expected[1]), "the certificates carried")
                self.assertEqual(
                    sorted(os.listdir(folder)),
                    ["cert", "in.exe", "key", "signature.pem", "stewmgr.exe"],
                    "the private copies were left",
                )

    def test_roots_as_read(self):
        """STEWMGR_SIGN_CA, or STEWMGR_SIGN_TIMESTAMP_CA for an https
        timestamp server, replaced by another root after the settings
        were read: osslsigncode is given the roots as they were read, and
        the signature verifies."""
        https = TimestampServer(SIGNER.keys, tls=True)
        self.addCleanup(https.close)
        usage = subprocess.run(["osslsigncode", "sign", "--help"], capture_output=True, check=False)
        for name, more in (
            ("STEWMGR_SIGN_CA", {}),
            ("STEWMGR_SIGN_TIMESTAMP_CA", {"STEWMGR_SIGN_TIMESTAMP_URL": https.url}),
        ):
            with self.subTest(name):
                if more and b"-HTTPS-CAfile" not in usage.stdout + usage.stderr:
                    self.skipTest("this osslsigncode has no -HTTPS-CAfile: the system's roots alone")
                folder = os.path.join(WORK, "roots-as-read-%s" % name)
                os.makedirs(folder)
                ca, copy, signed = (os.path.join(folder, file) for file in ("roots.pem", "in.exe", "stewmgr.exe"))
                shutil.copyfile(SIGNER.keys.root, ca)
                shutil.copyfile(EXE, copy)
                parsed = signing_settings(SIGNER.settings(**{name: ca}, **more))
                checked = signing.check(parsed)
                subprocess.run(
                    [
                        "openssl",
                        "req",
                        "-x509",
                        "-newkey",
                        "rsa:2048",
                        "-nodes",
                        "-keyout",
                        os.path.join(folder, "other.key"),
                        "-out",
                        ca,
                        "-days",
                        "2",
                        "-subj",
                        "/CN=another root",
                    ],
                    capture_output=True,
                    check=True,
                )
                signing.sign(parsed, copy, signed, "t", checked)
                self.assertTrue(os.path.isfile(signed))

    def test_pkcs7(self):
        """A certificate file or CA file in PKCS #7 (.p7b, PEM or DER):
        refused naming PKCS #7 and the conversion."""
        folder = os.path.join(WORK, "pkcs7")
        os.makedirs(folder)
        for name, source in (("STEWMGR_SIGN_CERT", SIGNER.cert), ("STEWMGR_SIGN_CA", SIGNER.keys.root)):
            for form in ("PEM", "DER"):
                with self.subTest(name=name, form=form):
                    path = os.path.join(folder, "%s-%s.p7b" % (name, form))
                    subprocess.run(
                        ["openssl", "crl2pkcs7", "-nocrl", "-certfile", source, "-outform", form, "-out", path],
                        capture_output=True,
                        check=True,
                    )
                    with self.assertRaises(signing.SigningError) as refused:
                        signing.check(signing_settings(SIGNER.settings(**{name: path})))
                    self.assertIn("%s: %s is a PKCS #7 file" % (name, path), str(refused.exception))
                    self.assertIn(
                        "openssl pkcs7 -print_certs%s -in FILE" % (" -inform DER" if form == "DER" else ""),
                        str(refused.exception),
                    )

    def test_signer_check(self):
        """After signing, a signer or certificates carried other than the
        checked ones are refused (here osslsigncode is handed a list
        whose first certificate is not the key's, so it signs with the
        leaf after it; and one that carries a certificate more)."""
        keys = SIGNER.keys
        leaf, key = keys.issue("signer-check", "intermediate", CODE_SIGNING)
        other, _ = keys.issue("signer-check-other", "intermediate", CODE_SIGNING)
        # the leaf's own subject, another key and serial number
        namesake, _ = keys.issue(
            "signer-check-namesake", "intermediate", CODE_SIGNING, subject="/CN=stewmgr test signer-check"
        )
        with open(key, "rb") as f:
            key_bytes = f.read()
        for number, (label, certs, given, said) in enumerate(
            (
                (
                    "signed by the leaf after another certificate",
                    [other, leaf, keys.intermediate],
                    None,
                    "is signed by CN = stewmgr test signer-check, not by the certificate that was checked, "
                    "CN = stewmgr test signer-check-other",
                ),
                (
                    "signed by the leaf after a certificate of the leaf's own subject",
                    [namesake, leaf, keys.intermediate],
                    None,
                    "is signed by CN = stewmgr test signer-check, not by the certificate that was checked, "
                    "CN = stewmgr test signer-check;",
                ),
                (
                    "a certificate carried that was not checked",
                    [leaf, keys.intermediate],
                    [leaf, keys.intermediate, other],
                    "carries",
                ),
            )
        ):
            with self.subTest(label):
                folder = os.path.join(WORK, "signer-check-%d" % number)
                os.makedirs(folder)
                copy, signed = os.path.join(folder, "in.exe"), os.path.join(folder, "stewmgr.exe")
                shutil.copyfile(EXE, copy)
                checked = signing.Checked(0, tuple(der(path) for path in certs), key_bytes)
                if given:
                    write_parts(os.path.join(folder, "given.pem"), given)
                    subprocess.run(
                        [
                            "osslsigncode",
                            "sign",
                            "-certs",
                            os.path.join(folder, "given.pem"),
                            "-key",
                            key,
                            "-h",
                            "sha256",
                            "-in",
                            copy,
                            "-out",
                            signed,
                        ],
                        capture_output=True,
                        check=True,
                    )
                    with self.assertRaisesRegex(signing.SigningError, said):
                        signing.check_signer(signed, checked.certs, folder)
                    continue
                settings = signing_settings(
                    {"STEWMGR_SIGN_CERT": leaf, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_CA": keys.root}
                )
                with self.assertRaises(signing.SigningError) as refused:
                    signing.sign(settings, copy, signed, "t", checked)
                self.assertIn(said, str(refused.exception))
                self.assertFalse(os.path.exists(signed), "a signed exe was left")


if __name__ == "__main__":
    unittest.main()
