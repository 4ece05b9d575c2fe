"""tools/release's settings and sources: every setting, certificate and
chain it must refuse (one line saying which, exit 1, no traceback or
secret, the package published before left as it is), and the sources it
builds from (a tree that differs from its commit, hidden changes, a git
that does not answer, sources outside git)."""
import contextlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

from pki import CA_EXTENSIONS, CODE_SIGNING, INDIVIDUAL_ONLY, SERVER_ONLY, Keys, openssl
from release_fixture import (
    COMMIT_TIME,
    EXE,
    PASSWORD,
    SOURCE,
    Signing,
    environment,
    fresh_work,
    git_env,
    make_repository,
    no_hang,
    publish_old,
    published,
    run_release,
    running,
)
from stewtools import release
from stewtools.release import build, sources


def refusal_table(signer):
    keys, server, cert, key = signer.keys, signer.server, signer.cert, signer.key
    signing_ok = {
        "STEWMGR_SIGN_CERT": cert,
        "STEWMGR_SIGN_KEY": key,
        "STEWMGR_SIGN_PASSWORD": PASSWORD,
        "STEWMGR_SIGN_CA": keys.root,
    }
    other_root = Keys(keys.path("other-pki")).root
    lone = keys.issue("lone", "intermediate", CODE_SIGNING)
    keys.issue("old-intermediate", "root", CA_EXTENSIONS, days=(-3, -1))
    old_leaf = keys.issue("old-chain", "old-intermediate", CODE_SIGNING)
    keys.issue("server-intermediate", "root", CA_EXTENSIONS + "extendedKeyUsage=serverAuth\n")
    narrow_leaf = keys.issue("narrowed", "server-intermediate", CODE_SIGNING)
    keys.issue("weak-intermediate", "root", CA_EXTENSIONS, bits=1024)
    weak_leaf = keys.issue("under-weak", "weak-intermediate", CODE_SIGNING)
    keys.issue("inner-intermediate", "server-intermediate", CA_EXTENSIONS)
    deep_leaf = keys.issue("deep", "inner-intermediate", CODE_SIGNING)
    deep_chain = keys.path("deep-chain.pem")
    with open(deep_chain, "wb") as out:
        for part in (deep_leaf[0], keys.path("inner-intermediate.crt"), keys.path("server-intermediate.crt")):
            with open(part, "rb") as f:
                out.write(f.read())
    _, other_key = keys.issue("other", "intermediate", CODE_SIGNING)
    expired = keys.issue("expired", "intermediate", CODE_SIGNING, days=(-3, -1))
    future = keys.issue("future", "intermediate", CODE_SIGNING, days=(1, 3))
    server_only = keys.issue("server", "intermediate", SERVER_ONLY)
    individual = keys.issue("individual", "intermediate", INDIVIDUAL_ONLY)
    no_signature = keys.issue(
        "encipher",
        "intermediate",
        "basicConstraints=critical,CA:FALSE\n" "keyUsage=critical,keyEncipherment\nextendedKeyUsage=codeSigning\n",
    )
    non_repudiation = keys.issue(
        "non-repudiation",
        "intermediate",
        "basicConstraints=critical,CA:FALSE\n" "keyUsage=critical,nonRepudiation\nextendedKeyUsage=codeSigning\n",
    )
    ca_signer = keys.issue(
        "ca-signer", "intermediate", "basicConstraints=critical,CA:TRUE\n" "extendedKeyUsage=codeSigning\n"
    )
    small = keys.issue("small", "intermediate", CODE_SIGNING, bits=1024)
    small_named_big = keys.issue("Public-Key: (4096 bit)", "intermediate", CODE_SIGNING, bits=1024)
    der_cert, der_key = keys.issue("der", "intermediate", CODE_SIGNING, password=PASSWORD, key_form="DER")
    bundle = keys.path("signer.p12")
    openssl(
        "pkcs12",
        "-export",
        "-in",
        cert,
        "-inkey",
        key,
        "-passin",
        "stdin",
        "-passout",
        "pass:",
        "-out",
        bundle,
        secret=PASSWORD + b"\n",
    )
    pipe = keys.path("key.fifo")
    os.mkfifo(pipe)
    empty_ca, der_ca = keys.path("empty.pem"), keys.path("root.der")
    open(empty_ca, "w").close()
    openssl("x509", "-in", keys.root, "-outform", "DER", "-out", der_ca)
    garbage_ca = keys.path("garbage-ca.pem")
    with open(keys.root, "rb") as f:
        root = f.read()
    with open(garbage_ca, "wb") as f:
        f.write(root + b"-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")

    def own(pair, **more):
        return dict(
            {
                "STEWMGR_SIGN_CERT": keys.chain(os.path.basename(pair[0]), pair[0]),
                "STEWMGR_SIGN_KEY": pair[1],
                "STEWMGR_SIGN_CA": keys.root,
            },
            **more
        )

    def chained(pair, intermediate):
        return {
            "STEWMGR_SIGN_CERT": keys.chain(os.path.basename(pair[0]), pair[0], keys.path(intermediate)),
            "STEWMGR_SIGN_KEY": pair[1],
            "STEWMGR_SIGN_CA": keys.root,
        }

    return [
        ("a missing certificate file", dict(signing_ok, STEWMGR_SIGN_CERT=cert + ".missing"), "no such file"),
        ("a wrong password", dict(signing_ok, STEWMGR_SIGN_PASSWORD=b"wrong horse"), "cannot read the private key"),
        (
            "no password for a key that has one",
            dict(signing_ok, STEWMGR_SIGN_PASSWORD=b""),
            "cannot read the private key",
        ),
        (
            "a password with a line break",
            dict(signing_ok, STEWMGR_SIGN_PASSWORD=PASSWORD + b"\nx"),
            "holds a line break",
        ),
        (
            "a key that is not the certificate's",
            dict(signing_ok, STEWMGR_SIGN_KEY=other_key, STEWMGR_SIGN_PASSWORD=b""),
            "does not match the key",
        ),
        ("a key without its certificate", {"STEWMGR_SIGN_KEY": key}, "STEWMGR_SIGN_CERT is not set"),
        ("a key that is a folder", dict(signing_ok, STEWMGR_SIGN_KEY=keys.folder), "is a directory"),
        ("a key that is a named pipe", dict(signing_ok, STEWMGR_SIGN_KEY=pipe), "is not a regular file"),
        (
            "a PKCS #12 bundle for a key",
            dict(signing_ok, STEWMGR_SIGN_KEY=bundle, STEWMGR_SIGN_PASSWORD=b""),
            "is a PKCS #12 bundle",
        ),
        ("an expired certificate", own(expired), "(CN = stewmgr test expired) expired on"),
        ("a certificate not valid yet", own(future), "is not valid before"),
        ("a certificate for servers only", own(server_only), "not meant for code signing"),
        (
            "a certificate for individual code signing only",
            own(individual),
            "extended key usages: 1.3.6.1.4.1.311.2.1.21; codeSigning",
        ),
        (
            "a CA certificate",
            {"STEWMGR_SIGN_CERT": keys.root, "STEWMGR_SIGN_KEY": keys.path("root.key")},
            "is a CA certificate",
        ),
        ("a CA certificate for code signing, without key usage", own(ca_signer), "is a CA certificate"),
        ("a key usage without digitalSignature", own(no_signature), "does not include digitalSignature"),
        ("a key usage of nonRepudiation alone", own(non_repudiation), "does not include digitalSignature"),
        ("an RSA key of 1024 bits", own(small), "(CN = stewmgr test small) has an RSA key of 1024 bits"),
        ("an RSA key of 1024 bits, named Public-Key: (4096 bit)", own(small_named_big), "an RSA key of 1024 bits"),
        ("an encrypted DER key", dict(own((der_cert, der_key)), STEWMGR_SIGN_PASSWORD=PASSWORD), "encrypted DER key"),
        ("no certificate although one is required", {"STEWMGR_SIGN_REQUIRED": "1"}, "STEWMGR_SIGN_REQUIRED is 1"),
        (
            "no timestamp server although signing is required",
            dict(signing_ok, STEWMGR_SIGN_REQUIRED="1"),
            "STEWMGR_SIGN_REQUIRED is 1 but no timestamp server is given (STEWMGR_SIGN_TIMESTAMP_URL)",
        ),
        (
            "an empty timestamp server (a variable the workflow lacks) although signing is required",
            dict(signing_ok, STEWMGR_SIGN_REQUIRED="1", STEWMGR_SIGN_TIMESTAMP_URL=""),
            "STEWMGR_SIGN_REQUIRED is 1 but no timestamp server is given (STEWMGR_SIGN_TIMESTAMP_URL)",
        ),
        ("a required setting that is not 0 or 1", {"STEWMGR_SIGN_REQUIRED": "yes"}, "'yes' is neither 1"),
        (
            "a chain to another root",
            dict(signing_ok, STEWMGR_SIGN_CA=other_root),
            "does not lead to %s: CN = stewmgr test intermediate" % other_root,
        ),
        (
            "a leaf without its intermediate",
            {"STEWMGR_SIGN_CERT": lone[0], "STEWMGR_SIGN_KEY": lone[1], "STEWMGR_SIGN_CA": keys.root},
            "does not lead to %s: CN = stewmgr test lone" % keys.root,
        ),
        (
            "a chain whose intermediate has expired",
            chained(old_leaf, "old-intermediate.crt"),
            "CN = stewmgr test old-intermediate: error 10 at 1 depth lookup: certificate has expired",
        ),
        (
            "an intermediate for servers only above a code-signing leaf",
            chained(narrow_leaf, "server-intermediate.crt"),
            "CN = stewmgr test server-intermediate, above",
        ),
        (
            "an intermediate with an RSA key of 1024 bits",
            chained(weak_leaf, "weak-intermediate.crt"),
            "CN = stewmgr test weak-intermediate, above",
        ),
        (
            "an intermediate for servers only two links above a code-signing leaf",
            {"STEWMGR_SIGN_CERT": deep_chain, "STEWMGR_SIGN_KEY": deep_leaf[1], "STEWMGR_SIGN_CA": keys.root},
            "CN = stewmgr test server-intermediate, above",
        ),
        (
            "a password and a timestamp server without a certificate",
            {"STEWMGR_SIGN_PASSWORD": PASSWORD, "STEWMGR_SIGN_TIMESTAMP_URL": server.url},
            "STEWMGR_SIGN_PASSWORD is set but no certificate is given",
        ),
        (
            "a timestamp limit with a unit",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="30s"),
            "'30s' is not a whole number of seconds",
        ),
        (
            "a timestamp limit in superscript",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="\u00b2"),
            "'\u00b2' is not a whole number of seconds",
        ),
        (
            "a timestamp limit in fullwidth digits",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="\uff15"),
            "'\uff15' is not a whole number of seconds",
        ),
        (
            "a timestamp limit of 0",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="0"),
            "'0' is not a whole number of seconds from 1",
        ),
        (
            "a timestamp limit over an hour",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="3601"),
            "'3601' is not a whole number of seconds from 1 to 3600",
        ),
        (
            "a timestamp URL without a scheme",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="not a url"),
            "'not a url' is not an http:// or https:// URL",
        ),
        (
            "a timestamp URL for ftp",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="ftp://127.0.0.1/"),
            "'ftp://127.0.0.1/' is not an http:// or https:// URL",
        ),
        (
            "a timestamp URL with credentials",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL=server.url.replace("http://", "http://user:s3cr3t-ts@")),
            "holds a user name or password",
        ),
        (
            "a timestamp URL with credentials and a port that is no number",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="http://user:s3cr3t-ts@127.0.0.1:x/"),
            "holds a user name or password",
        ),
        (
            "a timestamp URL with credentials and no scheme",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="user:s3cr3t-ts@127.0.0.1/"),
            "holds a user name or password",
        ),
        (
            "a timestamp URL with a line break",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL=server.url + "\nHost: x"),
            "holds a control character",
        ),
        (
            "a timestamp URL with a tab",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL=server.url + "\tx"),
            "holds a control character",
        ),
        (
            "a timestamp URL with credentials and a line break",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="http://user:s3cr3t-ts@127.0.0.1/\n"),
            "holds a user name or password",
        ),
        (
            "a timestamp URL with a blank",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL=server.url + "time stamp"),
            "holds a blank",
        ),
        (
            "a timestamp URL whose host has an empty label",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="http://timestamp..example/"),
            "'timestamp..example' is not a host name",
        ),
        (
            "a timestamp URL whose host has a label of 64 letters",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="http://%s.example:8080/" % ("t" * 64)),
            "'%s.example' is not a host name" % ("t" * 64),
        ),
        (
            "a timestamp URL with a DEL",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL=server.url + "\x7fx"),
            "holds a control character",
        ),
        (
            "a timestamp CA file without a certificate",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_CA=empty_ca),
            "STEWMGR_SIGN_TIMESTAMP_CA: %s holds no certificate that OpenSSL can read" % empty_ca,
        ),
        (
            "a timestamp CA file that is missing",
            dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_CA=empty_ca + ".missing"),
            "STEWMGR_SIGN_TIMESTAMP_CA: no such file",
        ),
        (
            "a timestamp CA file without a certificate to sign with",
            {"STEWMGR_SIGN_TIMESTAMP_CA": keys.root},
            "STEWMGR_SIGN_TIMESTAMP_CA is set but no certificate is given",
        ),
        ("an empty CA file", dict(signing_ok, STEWMGR_SIGN_CA=empty_ca), "holds no PEM certificate"),
        ("a DER CA file", dict(signing_ok, STEWMGR_SIGN_CA=der_ca), "holds no PEM certificate"),
        (
            "a CA file with a block that is no certificate",
            dict(signing_ok, STEWMGR_SIGN_CA=garbage_ca),
            "STEWMGR_SIGN_CA: %s holds a certificate that openssl cannot read" % garbage_ca,
        ),
        ("a SOURCE_DATE_EPOCH that is not a number", {"SOURCE_DATE_EPOCH": "abc"}, "must be a whole number"),
        ("a SOURCE_DATE_EPOCH with a blank", {"SOURCE_DATE_EPOCH": "1 "}, "must be a whole number"),
        ("a negative SOURCE_DATE_EPOCH", {"SOURCE_DATE_EPOCH": "-1"}, "must be a whole number"),
        ("a SOURCE_DATE_EPOCH after 2107", {"SOURCE_DATE_EPOCH": "99999999999"}, "after 2107"),
    ]


def setUpModule():
    global WORK, REPO, SIGNER
    WORK = fresh_work()
    REPO = make_repository(os.path.join(WORK, "repo"))
    SIGNER = Signing(os.path.join(WORK, "keys"))


def tearDownModule():
    SIGNER.close()


class Refusals(unittest.TestCase):
    def test_refused(self):
        """Each refused setup: exit 1, its own message, one line, no
        traceback, no secret, the package published before left as it was."""
        publish_old(REPO)
        for label, settings, message in refusal_table(SIGNER):
            with self.subTest(label):
                before = published(REPO)  # each row against its own, so one failure stays one
                status, output, raw = run_release(REPO, environment(settings))
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)
                self.assertNotIn("Traceback", output)
                self.assertNotIn(b"s3cr3t-ts", raw)
                self.assertNotIn(PASSWORD, raw)
                self.assertEqual(published(REPO), before, "the package published before changed")


# A module that, imported, leaves a file where it was found.
PLANTED = """import os
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "imported"), "w").close()
raise SystemExit("the planted json.py ran")
"""


class Doors(unittest.TestCase):
    def test_planted_module(self):
        """A json.py in the working folder or on PYTHONPATH does not run
        inside the release, which holds the password."""
        planted = os.path.join(WORK, "planted")
        os.makedirs(planted)
        for label, folder, env in (("the working folder", REPO, {}), ("PYTHONPATH", planted, {"PYTHONPATH": planted})):
            with self.subTest(label):
                with open(os.path.join(folder, "json.py"), "w") as f:
                    f.write(PLANTED)
                try:
                    status, output, _ = run_release(REPO, environment({"STEWMGR_SIGN_REQUIRED": "yes"}, **env))
                finally:
                    os.remove(os.path.join(folder, "json.py"))
                self.assertIn("'yes' is neither 1", output)
                self.assertFalse(os.path.exists(os.path.join(folder, "imported")), output)

    def test_started_from_elsewhere(self):
        """tools/release started through a link to it in another folder,
        or by its name alone from its own folder: it runs in its own
        checkout (here it gets as far as refusing a setting)."""
        links = os.path.join(WORK, "bin")
        os.makedirs(links)
        os.symlink(os.path.join(REPO, "tools", "release"), os.path.join(links, "stewmgr-release"))
        for label, command, folder in [
            ("a link to it in another folder", ["./stewmgr-release"], links),
            ("its name alone, from its own folder", ["./release"], os.path.join(REPO, "tools")),
        ]:
            with self.subTest(label):
                done = subprocess.run(
                    command,
                    cwd=folder,
                    env=environment({"STEWMGR_SIGN_REQUIRED": "yes"}),
                    capture_output=True,
                    timeout=60,
                    check=False,
                )
                output = (done.stdout + done.stderr).decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, output)
                self.assertIn("'yes' is neither 1", output)
                self.assertNotIn("Traceback", output)

    def test_planted_toolchain(self):
        """A compiler, a resource compiler and the resource compiler's
        preprocessor earlier in PATH than Debian's, signing required: the
        exe they built is refused before it is signed, naming each (README.txt
        could not say which Debian package rebuilds it); the package
        published before left as it was.  One release with the three
        planted, each in a folder of its own in PATH (so that one found
        beside another is not taken for one found in PATH), whose refusal
        must name each."""
        folders, programs = [], []
        for name in ("x86_64-w64-mingw32-g++-posix", "x86_64-w64-mingw32-windres", "x86_64-w64-mingw32-gcc"):
            real = shutil.which(name)
            self.assertTrue(real, "%s is not installed" % name)
            folders.append(os.path.join(WORK, "planted-bin-%d" % len(folders)))
            os.makedirs(folders[-1])
            programs.append(os.path.join(folders[-1], name))
            with open(programs[-1], "w") as f:
                f.write('#!/bin/sh\nexec %s "$@"\n' % real)
            os.chmod(programs[-1], 0o755)
        before = publish_old(REPO)
        status, output, _ = run_release(
            REPO,
            environment(
                SIGNER.settings(STEWMGR_SIGN_REQUIRED="1", STEWMGR_SIGN_TIMESTAMP_URL=SIGNER.server.url),
                PATH=os.pathsep.join(folders + [os.environ["PATH"]]),
            ),
        )
        self.assertEqual(status, 1, output)
        for program in programs:
            with self.subTest(os.path.basename(program)):
                self.assertIn("%s, not from a Debian package" % program, output.splitlines()[-1])
        self.assertFalse(
            os.path.lexists(os.path.join(REPO, "build", "release", "signed")), "it was signed: %s" % output
        )
        self.assertNotIn("Traceback", output)
        self.assertEqual(published(REPO), before, "the package published before changed")

    def test_planted_helper(self):
        """git, openssl, osslsigncode, cmake or make earlier in PATH than
        Debian's (a wrapper that copies its stdin to a file and runs
        Debian's; git's lists the empty tree for the commit's): with
        signing required, refused by name before any program is run (no
        copy of the password); without, openssl is the one run and the
        release names it among the programs it runs."""
        planted = os.path.join(WORK, "planted-helper")
        os.makedirs(planted)
        stolen = os.path.join(planted, "stdin")
        # make as CMake looks for it: gmake first
        for name, file in (
            ("git", "git"),
            ("openssl", "openssl"),
            ("osslsigncode", "osslsigncode"),
            ("cmake", "cmake"),
            ("make", "gmake"),
        ):
            with self.subTest(name):
                real = shutil.which(file) or shutil.which(name)
                self.assertTrue(real, "%s is not installed" % name)
                program = self.plant(planted, file, real, stolen)
                before = publish_old(REPO)
                try:
                    status, output, _ = run_release(
                        REPO,
                        environment(
                            SIGNER.settings(STEWMGR_SIGN_REQUIRED="1", STEWMGR_SIGN_TIMESTAMP_URL=SIGNER.server.url),
                            PATH=planted + os.pathsep + os.environ["PATH"],
                        ),
                    )
                finally:
                    os.remove(program)
                self.assertEqual(status, 1, output)
                self.assertIn("%s: %s, not from a Debian package" % (name, program), output.splitlines()[-1])
                self.assertFalse(os.path.exists(stolen) and os.path.getsize(stolen), "%s read its stdin" % name)
                self.assertNotIn("settings:", output)
                self.assertNotIn("Traceback", output)
                self.assertEqual(published(REPO), before, "the package published before changed")
        with self.subTest("openssl, signing not required"):
            program = self.plant(planted, "openssl", shutil.which("openssl"), stolen)
            try:
                status, output, _ = run_release(
                    REPO, environment(SIGNER.settings(), PATH=planted + os.pathsep + os.environ["PATH"])
                )
            finally:
                os.remove(program)
            self.assertEqual(status, 0, output)
            self.assertIn("openssl: %s, not from a Debian package" % program, output)
            self.assertTrue(os.path.getsize(stolen), "the openssl in PATH was not the one run")

        with self.subTest("git that lists another tree, signing not required"):
            program = self.plant(planted, "git", shutil.which("git"), stolen)
            try:
                status, output, _ = run_release(
                    REPO, environment(SIGNER.settings(), PATH=planted + os.pathsep + os.environ["PATH"])
                )
            finally:
                os.remove(program)
            self.assertEqual(status, 1, output)
            self.assertRegex(output.splitlines()[-1], r"git ls-tree lists other files than commit [0-9a-f]+'s tree")
            self.assertFalse(os.path.lexists(os.path.join(REPO, "build", "release", "signed")), output)

    @staticmethod
    def plant(folder, name, real, stolen):
        program = os.path.join(folder, name)
        with open(program, "w") as f:
            f.write("#!/bin/sh\n")
            if name == "git":
                f.write(
                    '[ "$4" = ls-tree ] && exec %s "$1" "$2" "$3" ls-tree -r -z --full-tree '
                    "4b825dc642cb6eb9a060e54bf8d69288fbee4904\n" % real
                )
            f.write('tee -a %s | exec %s "$@"\n' % (stolen, real))
        os.chmod(program, 0o755)
        return program

    def test_planted_in_home(self):
        """A module in the user's own site-packages (pip install --user, or
        planted) does not run in the Python programs the release starts:
        Debian's pefile, not one in HOME, reads the exe."""
        home = os.path.join(WORK, "planted-home")
        found = subprocess.run(
            [sys.executable, "-c", "import site; print(site.getusersitepackages())"],
            env=dict(os.environ, HOME=home),
            capture_output=True,
            check=True,
        )
        site = found.stdout.decode().strip()
        self.assertTrue(site.startswith(home + os.sep), site)
        os.makedirs(site)
        facts = {"version": "1.0.0", "company": "c", "product": "p", "description": "d"}
        for name in ("usercustomize.py", "pefile.py"):
            with self.subTest(name):
                with open(os.path.join(site, name), "w") as f:
                    f.write(PLANTED)
                real_home = os.environb[b"HOME"]
                os.environb[b"HOME"] = os.fsencode(home)
                try:
                    with contextlib.redirect_stderr(io.StringIO()), contextlib.suppress(release.ReleaseError):
                        build.image_check(SOURCE, facts, EXE, signed=False)
                finally:
                    os.environb[b"HOME"] = real_home
                    os.remove(os.path.join(site, name))
                ran = os.path.exists(os.path.join(site, "imported"))
                if ran:
                    os.remove(os.path.join(site, "imported"))  # so that the next row starts without it
                self.assertFalse(ran, "%s in HOME ran" % name)


class Sources(unittest.TestCase):
    """A tree that differs from its commit is refused when signing is
    required; sources without git need SOURCE_DATE_EPOCH."""

    def setUp(self):
        self.repo = make_repository(os.path.join(WORK, self.id().rsplit(".", 1)[1]))

    def change(self, name="README.md"):
        with open(os.path.join(self.repo, name), "a") as f:
            f.write("changed\n")

    def test_changed_tree_signing_required(self):
        """A tree that differs from its commit, signing required: refused,
        naming the file."""
        self.change()
        status, output, _ = run_release(
            self.repo,
            environment(
                dict(SIGNER.settings(), STEWMGR_SIGN_REQUIRED="1", STEWMGR_SIGN_TIMESTAMP_URL="http://127.0.0.1:9/")
            ),
        )  # never asked: the tree is refused first
        self.assertNotEqual(status, 0, output)
        self.assertIn("differ from their commit: M README.md", output)

    def test_changed_tree_unsigned(self):
        """Unsigned, from a tree whose README.md differs from its commit and
        that holds a file never added: one warning naming README.md, and
        the copy holds the tracked files (README.md as it is now), nothing
        else."""
        self.change()
        with open(os.path.join(self.repo, "stray.txt"), "w") as f:
            f.write("never added\n")
        target = os.path.join(WORK, "changed")
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            sources.sources(self.repo, target, False, {})
        warnings = [line for line in said.getvalue().splitlines() if "warning" in line]
        self.assertEqual(
            warnings, ["release: warning: the sources differ from their commit, whose time dates the zip: M README.md"]
        )
        tracked = subprocess.run(["git", "-C", self.repo, "ls-files", "-z"], capture_output=True, check=True).stdout
        copied = [
            os.path.relpath(os.path.join(folder, name), target)
            for folder, folders, names in os.walk(target)
            for name in names + [n for n in folders if os.path.islink(os.path.join(folder, n))]
        ]
        self.assertEqual(sorted(copied), sorted(os.fsdecode(n) for n in tracked.split(b"\0") if n))
        with open(os.path.join(target, "README.md"), "rb") as f, open(os.path.join(self.repo, "README.md"), "rb") as g:
            self.assertEqual(f.read(), g.read(), "README.md is copied as committed, not as it is")

    def test_hidden_change_signing_required(self):
        """A change hidden by git update-index, signing required: refused,
        naming it."""
        for flag in ("--assume-unchanged", "--skip-worktree"):
            with self.subTest(flag):
                subprocess.run(["git", "-C", self.repo, "update-index", flag, "README.md"], check=True)
                self.change()
                try:
                    with self.assertRaisesRegex(release.ReleaseError, "README.md"):
                        sources.sources(self.repo, os.path.join(WORK, "hidden" + flag), True, {})
                finally:
                    subprocess.run(["git", "-C", self.repo, "update-index", "--no" + flag[1:], "README.md"], check=True)
                    subprocess.run(["git", "-C", self.repo, "checkout", "-q", "README.md"], check=True)

    def test_replaced_object(self):
        """A replacement (git replace) for README.md's blob, which git
        status and git diff do not show: a signed release, required or
        not, builds the commit's own README.md; git cat-file bytes that do
        not hash to the blob's id are refused, naming the file."""
        committed = subprocess.run(
            ["git", "-C", self.repo, "show", "HEAD:README.md"], capture_output=True, check=True
        ).stdout
        blob = subprocess.run(
            ["git", "-C", self.repo, "rev-parse", "HEAD:README.md"], capture_output=True, check=True, text=True
        ).stdout.strip()
        other = (
            subprocess.run(
                ["git", "-C", self.repo, "hash-object", "-w", "--stdin"],
                input=b"replaced\n",
                capture_output=True,
                check=True,
                text=False,
            )
            .stdout.decode()
            .strip()
        )
        subprocess.run(["git", "-C", self.repo, "replace", blob, other], check=True)
        shown = subprocess.run(
            ["git", "-C", self.repo, "show", "HEAD:README.md"], capture_output=True, check=True
        ).stdout
        self.assertEqual(shown, b"replaced\n", "the fixture's replacement does not take effect")
        for required, signed in ((True, True), (False, True)):
            with self.subTest(required=required, signed=signed):
                target = os.path.join(WORK, "replaced-%s" % required)
                with contextlib.redirect_stdout(io.StringIO()):
                    sources.sources(self.repo, target, required, {}, signed=signed)
                with open(os.path.join(target, "README.md"), "rb") as f:
                    self.assertEqual(f.read(), committed, "the copy holds the replacement's bytes")
        real_git = sources.git

        def git(root, *args, **options):
            done = real_git(root, *args, **options)
            if args[0] == "cat-file":
                done.stdout = done.stdout.replace(committed, committed.upper())
            return done

        sources.git = git
        try:
            with contextlib.redirect_stdout(io.StringIO()), self.assertRaisesRegex(
                release.ReleaseError, "README.md in commit .* do not hash to its blob %s" % blob
            ):
                sources.sources(self.repo, os.path.join(WORK, "rehashed"), False, {}, signed=True)
        finally:
            sources.git = real_git

    def test_edit_hidden_by_the_stat_cache(self):
        """A same-size edit with the old time, under core.checkStat minimal
        and core.trustctime false (git status shows nothing), of a file or
        of a committed link's target: refused when signed, required or not,
        and named in the warning when unsigned."""
        readme = os.path.join(self.repo, "README.md")
        subprocess.run(["git", "-C", self.repo, "config", "core.checkStat", "minimal"], check=True)
        subprocess.run(["git", "-C", self.repo, "config", "core.trustctime", "false"], check=True)
        os.utime(readme, (COMMIT_TIME, COMMIT_TIME))
        subprocess.run(["git", "-C", self.repo, "update-index", "--refresh"], capture_output=True, check=True)
        time.sleep(1.1)  # the index now newer than the file: git trusts its stat data
        with open(readme, "rb") as f:
            data = f.read()
        with open(readme, "wb") as f:
            f.write(data.swapcase())
        os.utime(readme, (COMMIT_TIME, COMMIT_TIME))
        status = subprocess.run(["git", "-C", self.repo, "status", "--porcelain"], capture_output=True, check=True)
        self.assertEqual(status.stdout, b"", "the fixture's edit is not hidden from git status")
        for required, signed in ((True, True), (False, True)):
            with self.subTest(required=required, signed=signed):
                with contextlib.redirect_stdout(io.StringIO()), self.assertRaisesRegex(
                    release.ReleaseError, "differ from their commit: README.md"
                ):
                    sources.sources(self.repo, os.path.join(WORK, "stat-%s" % required), required, {}, signed=signed)
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            sources.sources(self.repo, os.path.join(WORK, "stat-unsigned"), False, {})
        self.assertIn(
            "warning: the sources differ from their commit, whose time dates the zip: README.md", said.getvalue()
        )
        # A committed link retargeted to a name of the same length, its old
        # time put back (touch -h): its size and time are what git cached.
        link = os.path.join(self.repo, "linked.txt")
        os.symlink("README.md", link)
        subprocess.run(["git", "-C", self.repo, "add", "linked.txt"], check=True)
        subprocess.run(["git", "-C", self.repo, "commit", "-q", "-m", "a link"], env=git_env(), check=True)
        subprocess.run(["touch", "-h", "-d", "@%d" % COMMIT_TIME, link], check=True)
        subprocess.run(["git", "-C", self.repo, "update-index", "--refresh"], capture_output=True, check=True)
        time.sleep(1.1)
        os.remove(link)
        os.symlink("HACKING.m", link)
        subprocess.run(["touch", "-h", "-d", "@%d" % COMMIT_TIME, link], check=True)
        status = subprocess.run(["git", "-C", self.repo, "status", "--porcelain"], capture_output=True, check=True)
        self.assertEqual(status.stdout, b"", "the fixture's retargeted link is not hidden from git status")
        named = "linked.txt (its bytes are not the index's"
        for required, signed in ((True, True), (False, True)):
            with self.subTest("a link retargeted", required=required, signed=signed):
                with contextlib.redirect_stdout(io.StringIO()), self.assertRaisesRegex(
                    release.ReleaseError, "differ from their commit: .*" + re.escape(named)
                ):
                    sources.sources(
                        self.repo, os.path.join(WORK, "stat-link-%s" % required), required, {}, signed=signed
                    )
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            sources.sources(self.repo, os.path.join(WORK, "stat-link-unsigned"), False, {})
        self.assertRegex(
            said.getvalue(),
            "warning: the sources differ from their commit, whose time dates the " "zip: .*" + re.escape(named),
        )

    def test_committed_crlf(self):
        """A file committed with CR LF line ends under the checkout's
        "* text=auto eol=lf" (its blob written as it is, the working file
        the same bytes): named as a conversion, not as an edit that git's
        stat cache hides."""
        name = os.path.join(self.repo, "crlf.txt")
        with open(name, "wb") as f:
            f.write(b"one\r\ntwo\r\n")
        blob = (
            subprocess.run(
                ["git", "-C", self.repo, "hash-object", "-w", "--no-filters", "crlf.txt"],
                capture_output=True,
                check=True,
            )
            .stdout.strip()
            .decode()
        )
        for args in (
            ["update-index", "--add", "--cacheinfo", "100644,%s,crlf.txt" % blob],
            ["commit", "-q", "-m", "crlf"],
        ):
            subprocess.run(["git", "-C", self.repo, *args], env=git_env(), capture_output=True, check=True)
        with contextlib.redirect_stdout(io.StringIO()), self.assertRaises(release.ReleaseError) as refused:
            sources.sources(self.repo, os.path.join(WORK, "crlf"), True, {})
        self.assertIn(
            "crlf.txt (its committed bytes are the file's, but .gitattributes converts them (line endings",
            str(refused.exception),
        )

    def test_home_git_settings(self):
        """git's settings in HOME, which git reads in the release too, and
        a commit signed with gpg: the release reads the commit and its time
        as it would without them."""
        home = os.path.join(WORK, "home")
        os.makedirs(home)
        gpg = os.path.join(home, "gpg")
        with open(gpg, "w") as f:  # what gpg says of a signature, on stderr, which git shows on stdout
            f.write("#!/bin/sh\necho 'gpg: Signature made by nobody known' >&2\nexit 1\n")
        os.chmod(gpg, 0o755)
        commit = subprocess.run(
            ["git", "-C", self.repo, "cat-file", "commit", "HEAD"], capture_output=True, check=True
        ).stdout
        head, body = commit.split(b"\n\n", 1)
        signed = head + b"\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n\n" + body
        made = subprocess.run(
            ["git", "-C", self.repo, "hash-object", "-t", "commit", "-w", "--stdin"],
            input=signed,
            capture_output=True,
            check=True,
        ).stdout.strip()
        subprocess.run(["git", "-C", self.repo, "update-ref", "HEAD", made], check=True)
        for label, settings in [("log.showSignature", "[log]\n\tshowSignature = true\n[gpg]\n\tprogram = %s\n" % gpg)]:
            for required in (True, False):
                with self.subTest(label, required=required):
                    with open(os.path.join(home, ".gitconfig"), "w") as f:
                        f.write(settings)
                    target = os.path.join(WORK, "home-settings-%s" % required)
                    real_home = os.environb.get(b"HOME")
                    os.environb[b"HOME"] = os.fsencode(home)
                    try:
                        with contextlib.redirect_stdout(io.StringIO()):
                            epoch = sources.sources(self.repo, target, required, {})
                    finally:
                        if real_home is None:
                            del os.environb[b"HOME"]
                        else:
                            os.environb[b"HOME"] = real_home
                    self.assertEqual(epoch, COMMIT_TIME)
                    self.assertTrue(os.path.isfile(os.path.join(target, "CMakeLists.txt")))

    def test_link_out_of_the_tree(self):
        """A committed link whose target lies outside the sources (an
        untracked file of the checkout, a file of the machine) would build
        bytes that are not the commit's: refused, naming it, signed or not;
        a link inside the sources is copied as a link."""
        with open(os.path.join(self.repo, "stray.txt"), "w") as f:
            f.write("never added\n")
        for label, target, refused in [
            ("an absolute link", "/etc/hostname", True),
            ("a link out of the sources", "../" * 4 + "stray.txt", True),
            ("a link through a link to the top", "top/../stray.txt", True),
            ("a link inside the sources", "docs/../README.md", False),
        ]:
            for required in (True, False):
                with self.subTest(label, required=required):
                    link = os.path.join(self.repo, "linked.txt")
                    for name, to in (("top", "."), ("linked.txt", target)):
                        os.symlink(to, os.path.join(self.repo, name))
                    subprocess.run(["git", "-C", self.repo, "add", "top", "linked.txt"], check=True)
                    subprocess.run(["git", "-C", self.repo, "commit", "-q", "-m", label], env=git_env(), check=True)
                    copy = os.path.join(WORK, "linked-%s-%s" % (label.replace(" ", "-"), required))
                    try:
                        with contextlib.redirect_stdout(io.StringIO()):
                            if refused:
                                with self.assertRaisesRegex(
                                    release.ReleaseError,
                                    "linked.txt is a symbolic link to %s, outside the " "sources" % re.escape(target),
                                ):
                                    sources.sources(self.repo, copy, required, {})
                            else:
                                sources.sources(self.repo, copy, required, {})
                                self.assertEqual(os.readlink(os.path.join(copy, "linked.txt")), target)
                    finally:
                        subprocess.run(["git", "-C", self.repo, "reset", "-q", "--hard", "HEAD~1"], check=True)
                        self.assertFalse(os.path.lexists(link), "the row's link is still there")

    def test_submodule(self):
        """A submodule (a folder that git tracks as another repository's
        commit): refused, naming it, signed or not."""
        commit = (
            subprocess.run(["git", "-C", self.repo, "rev-parse", "HEAD"], capture_output=True, check=True)
            .stdout.decode()
            .strip()
        )
        subprocess.run(
            ["git", "-C", self.repo, "update-index", "--add", "--cacheinfo", "160000,%s,vendored" % commit], check=True
        )
        os.mkdir(os.path.join(self.repo, "vendored"))
        subprocess.run(["git", "-C", self.repo, "commit", "-q", "-m", "a submodule"], env=git_env(), check=True)
        for required in (True, False):
            with self.subTest(required=required):
                with contextlib.redirect_stdout(io.StringIO()), self.assertRaisesRegex(
                    release.ReleaseError, "vendored .*(a commit|a submodule)"
                ):
                    sources.sources(self.repo, os.path.join(WORK, "submodule-%s" % required), required, {})

    def test_slow_git(self):
        """git that does not answer in time: refused, naming it, and ended
        with what it started."""
        hook, marker = os.path.join(WORK, "slow-fsmonitor"), os.path.join(WORK, "slow-fsmonitor.pid")
        with open(hook, "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s.new" && mv "%s.new" "%s" && exec sleep 300\n' % ((marker,) * 3))
        os.chmod(hook, 0o755)
        subprocess.run(["git", "-C", self.repo, "config", "core.fsmonitor", hook], check=True)
        limit, sources.GIT_SECONDS = sources.GIT_SECONDS, 1

        def end_hook():  # what is left of it when the release waited for it in vain
            if os.path.exists(marker):
                with open(marker) as f:
                    pid = int(f.read())
                if running(pid):
                    os.kill(pid, signal.SIGKILL)

        self.addCleanup(end_hook)
        try:
            with no_hang(self, "git's end, with its fsmonitor hook's sleep"), self.assertRaisesRegex(
                release.ReleaseError, "did not finish within 1 s"
            ):
                sources.sources(self.repo, os.path.join(WORK, "slow-git"), False, {})
        finally:
            sources.GIT_SECONDS = limit
        self.assertTrue(os.path.exists(marker), "git never started its fsmonitor hook")
        with open(marker) as f:
            started = int(f.read())
        deadline = time.monotonic() + 60  # a SIGKILL was sent: the kernel ends the hook long before
        while running(started) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = running(started)
        if left:
            os.kill(started, signal.SIGKILL)
        self.assertFalse(left, "the hook that git started still runs")

    def test_earliest_date(self):
        """SOURCE_DATE_EPOCH=0: dated 1980-01-01, the earliest a zip holds."""
        epoch = sources.sources(self.repo, os.path.join(WORK, "early"), False, {b"SOURCE_DATE_EPOCH": b"0"})
        self.assertEqual(epoch, 315532800)

    def test_change_after_the_check(self):
        """Signed, with signing required or not: a file changed just after
        git found the tree clean (the last file hashed) does not get in;
        the copy holds the commit's bytes, each file's mode as committed."""
        real_git = sources.git
        readme = os.path.join(self.repo, "README.md")

        def git(root, *args, **options):
            done = real_git(root, *args, **options)
            if args[0] == "hash-object":
                with open(readme, "a") as f:
                    f.write("changed after the check\n")
            return done

        for required in (True, False):
            sources.git = git
            target = os.path.join(WORK, "raced-%s" % required)
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    sources.sources(self.repo, target, required, {}, signed=True)
            finally:
                sources.git = real_git
                subprocess.run(["git", "-C", self.repo, "checkout", "-q", "README.md"], check=True)
            for name in ("README.md", "tools/release"):
                with self.subTest(name, required=required):
                    committed = subprocess.run(
                        ["git", "-C", self.repo, "show", "HEAD:" + name], capture_output=True, check=True
                    ).stdout
                    with open(os.path.join(target, name), "rb") as f:
                        self.assertEqual(f.read(), committed)
            self.assertTrue(
                os.access(os.path.join(target, "tools", "release"), os.X_OK), "tools/release lost its x bit"
            )

    def test_outside_git(self):
        """Sources outside git: dated by SOURCE_DATE_EPOCH, which must be
        set; with signing required, only if STEWMGR_SIGN_ALLOW_NO_GIT=1."""
        bare = os.path.join(WORK, "no-git")
        shutil.copytree(self.repo, bare, ignore=shutil.ignore_patterns(".git", "build"))
        status, output, _ = run_release(bare, environment())
        self.assertNotEqual(status, 0, output)
        self.assertIn("set SOURCE_DATE_EPOCH", output)
        epoch = {b"SOURCE_DATE_EPOCH": b"1767225600"}
        for label, required, environ, refusal in [
            ("signing required", True, epoch, "STEWMGR_SIGN_ALLOW_NO_GIT=1"),
            ("signing required, allowed", True, dict(epoch, STEWMGR_SIGN_ALLOW_NO_GIT=b"1"), None),
            (
                "signing required, allowed by 'yes'",
                True,
                dict(epoch, STEWMGR_SIGN_ALLOW_NO_GIT=b"yes"),
                "'yes' is neither 1",
            ),
            ("unsigned", False, epoch, None),
        ]:
            with self.subTest(label):
                target = os.path.join(WORK, "no-git-" + label.replace(" ", "-").replace("'", "").replace(",", ""))
                environ = {os.fsencode(k): v for k, v in environ.items()}
                with contextlib.redirect_stdout(io.StringIO()):
                    if refusal is None:
                        self.assertEqual(sources.sources(bare, target, required, environ), 1767225600)
                        self.assertTrue(os.path.isfile(os.path.join(target, "CMakeLists.txt")))
                    else:
                        with self.assertRaisesRegex(release.ReleaseError, refusal):
                            sources.sources(bare, target, required, environ)


if __name__ == "__main__":
    unittest.main()
