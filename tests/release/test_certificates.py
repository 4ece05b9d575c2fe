"""The release's judgement of a signing certificate and its chain
(stewtools.release.signing.check, which tools/release runs before it
builds): chains made with openssl, each accepted or refused with one line
that names the certificate and why (CTest puts tools/lib and tests/release
on PYTHONPATH)."""
import os
import shutil
import subprocess
import tempfile
import unittest

from pki import CA_EXTENSIONS, CODE_SIGNING, LEAF_EXTENSIONS, Keys
from stewtools.release import signing

LIFETIME = LEAF_EXTENSIONS + "extendedKeyUsage=codeSigning,1.3.6.1.4.1.311.10.3.13\n"
ALSO_ANY_USE = LEAF_EXTENSIONS + "extendedKeyUsage=codeSigning,anyExtendedKeyUsage\n"
NO_USAGES = LEAF_EXTENSIONS
CA_FOR_SERVERS = CA_EXTENSIONS + "extendedKeyUsage=serverAuth\n"
CA_FOR_ANY_USE = CA_EXTENSIONS + "extendedKeyUsage=anyExtendedKeyUsage\n"
CA_FOR_CODE = CA_EXTENSIONS + "extendedKeyUsage=codeSigning\n"
CA_FOR_LIFETIME = CA_EXTENSIONS + "extendedKeyUsage=codeSigning,1.3.6.1.4.1.311.10.3.13\n"
DEEP = 12  # intermediates: past 10, well within openssl's limit of 100
PASSWORD = b"s3cr3t horse"
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The rows that tools/release itself runs: refused before it reads the
# sources, so a copy of tools/ is enough.
RELEASE_ROWS = (
    "a look-alike for code signing before the intermediate for servers that issued the leaf",
    "a leaf alone, its intermediate in the CA file",
)


def concatenated(path, *parts):
    with open(path, "wb") as out:
        for part in parts:
            with open(part, "rb") as f:
                out.write(f.read())
    return path


class ChainJudgement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stewmgr-certificates-")
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)  # also when a fixture fails
        keys = cls.keys = Keys(os.path.join(cls.work, "keys"))
        cls.restricted = Keys(os.path.join(cls.work, "restricted"), root_extensions=("extendedKeyUsage=serverAuth",))
        cls.any_use_root = Keys(
            os.path.join(cls.work, "any-use-root"),
            root_extensions=("extendedKeyUsage=codeSigning,anyExtendedKeyUsage",),
        )
        cls.sha1_root = Keys(os.path.join(cls.work, "sha1-root"), root_digest="sha1")
        cls.rows = []

        def row(label, pair, expected, chain=(), ca=None, owner=keys, password=b""):
            """pair's certificate followed by chain (the intermediate when
            none is given) as STEWMGR_SIGN_CERT, ca (the root by default)
            as STEWMGR_SIGN_CA; expected: None (accepted) or the texts of
            the refusal."""
            parts = [owner.path(name + ".crt") for name in chain] or [owner.intermediate]
            cert = concatenated(owner.path("%d-chain.pem" % len(cls.rows)), pair[0], *parts)
            cls.rows.append(
                (
                    label,
                    {b"STEWMGR_SIGN_CERT": cert, b"STEWMGR_SIGN_KEY": pair[1], b"STEWMGR_SIGN_CA": ca or owner.root},
                    password,
                    expected,
                )
            )

        row("a leaf, its intermediate and root: accepted", keys.issue("good", "intermediate", CODE_SIGNING), None)

        # A look-alike: the same subject as the intermediate that issued
        # the leaf, self-signed with another key, put before it.
        keys.issue("server-intermediate", "root", CA_FOR_SERVERS)
        keys.self_signed(
            "server-look-alike",
            "server-intermediate",
            ("basicConstraints=critical,CA:TRUE", "extendedKeyUsage=codeSigning"),
        )
        row(
            "a look-alike for code signing before the intermediate for servers that issued the leaf",
            keys.issue("decoyed", "server-intermediate", CODE_SIGNING, password=PASSWORD),
            (
                "CN = stewmgr test server-intermediate, above",
                "does not allow code signing (extended key usages: " "1.3.6.1.5.5.7.3.1)",
            ),
            chain=("server-look-alike", "server-intermediate"),
            password=PASSWORD,
        )
        keys.self_signed(
            "good-look-alike", "intermediate", ("basicConstraints=critical,CA:TRUE", "extendedKeyUsage=serverAuth")
        )
        row(
            "a look-alike for servers before the intermediate that issued the leaf: accepted",
            keys.issue("beside-look-alike", "intermediate", CODE_SIGNING),
            None,
            chain=("good-look-alike", "intermediate"),
        )

        row(
            "a leaf signed with MD5",
            keys.issue("md5", "intermediate", CODE_SIGNING, digest="md5"),
            ("(CN = stewmgr test md5) is signed with MD5",),
        )
        md5_chain = concatenated(keys.path("md5\nX-Injected: 1.pem"), keys.path("md5.crt"), keys.intermediate)
        cls.rows.append(
            (
                "a leaf signed with MD5 in a file whose name holds a line break",
                {
                    b"STEWMGR_SIGN_CERT": md5_chain,
                    b"STEWMGR_SIGN_KEY": keys.path("md5.key"),
                    b"STEWMGR_SIGN_CA": keys.root,
                },
                b"",
                ("md5\\nX-Injected: 1.pem (CN = stewmgr test md5) is signed with MD5",),
            )
        )
        row(
            "a leaf signed with SHA-1",
            keys.issue("sha1", "intermediate", CODE_SIGNING, digest="sha1"),
            ("(CN = stewmgr test sha1) is signed with SHA-1",),
        )
        keys.issue("sha1-intermediate", "root", CA_EXTENSIONS, digest="sha1")
        row(
            "an intermediate signed with SHA-1",
            keys.issue("under-sha1", "sha1-intermediate", CODE_SIGNING),
            ("CN = stewmgr test sha1-intermediate, above", "is signed with SHA-1"),
            chain=("sha1-intermediate",),
        )

        keys.issue("pss-intermediate", "root", CA_EXTENSIONS, kind="RSA-PSS", bits=1024)
        row(
            "an RSA-PSS intermediate of 1024 bits",
            keys.issue("under-pss", "pss-intermediate", CODE_SIGNING),
            ("CN = stewmgr test pss-intermediate, above", "has an RSA key of 1024 bits"),
            chain=("pss-intermediate",),
        )
        row(
            "an RSA-PSS leaf of 1024 bits",
            keys.issue("pss", "intermediate", CODE_SIGNING, kind="RSA-PSS", bits=1024),
            ("(CN = stewmgr test pss) has an RSA key of 1024 bits",),
        )
        keys.issue("pss-2048-intermediate", "root", CA_EXTENSIONS, kind="RSA-PSS")
        row(
            "an RSA-PSS intermediate of 2048 bits, its signature's digest SHA-256: accepted",
            keys.issue("under-pss-2048", "pss-2048-intermediate", CODE_SIGNING),
            None,
            chain=("pss-2048-intermediate",),
        )
        row(
            "a leaf that an RSA-PSS intermediate signed with SHA-1",
            keys.issue("pss-sha1", "pss-2048-intermediate", CODE_SIGNING, digest="sha1"),
            ("(CN = stewmgr test pss-sha1) is signed with SHA-1",),
            chain=("pss-2048-intermediate",),
        )
        # Nothing checks a root's own signature: its key is the trust.
        row(
            "a root signed with SHA-1: accepted",
            cls.sha1_root.issue("under-sha1-root", "intermediate", CODE_SIGNING),
            None,
            owner=cls.sha1_root,
        )

        for curve, expected in (
            ("P-192", ("has an EC key on secp192r1",)),
            ("secp256k1", ("has an EC key on secp256k1",)),
            ("brainpoolP256r1", ("has an EC key on brainpoolP256r1",)),
            ("secp160r1", ("has a key that Windows does not verify (secp160r1)",)),
            ("P-256", None),
            ("P-521", None),
        ):
            row(
                "a leaf on %s%s" % (curve, ": accepted" if expected is None else ""),
                keys.issue("ec-" + curve, "intermediate", CODE_SIGNING, kind=curve),
                expected,
            )
        row(
            "a leaf on Ed25519",
            keys.issue("ed25519", "intermediate", CODE_SIGNING, kind="ED25519"),
            ("(CN = stewmgr test ed25519) has a key of type Ed25519; Windows verifies RSA keys and EC keys",),
        )
        keys.issue("ed25519-intermediate", "root", CA_EXTENSIONS, kind="ED25519")
        row(
            "a leaf signed by an Ed25519 CA",
            keys.issue("under-ed25519", "ed25519-intermediate", CODE_SIGNING, digest=None),
            ("(CN = stewmgr test under-ed25519) is signed with 1.3.101.112, an algorithm Windows does not verify",),
            chain=("ed25519-intermediate",),
        )
        keys.issue("ec-intermediate", "root", CA_FOR_CODE, kind="P-384")
        row(
            "an intermediate on P-384 that limits its usages to code signing: accepted",
            keys.issue("under-ec", "ec-intermediate", CODE_SIGNING, kind="P-256"),
            None,
            chain=("ec-intermediate",),
        )

        row(
            "a leaf alone, its intermediate in the CA file",
            keys.issue("alone", "intermediate", CODE_SIGNING),
            (
                "CN = stewmgr test alone: error 20 at 0 depth lookup: unable to get local issuer certificate; "
                "the CAs there that are not self-signed are no roots",
            ),
            chain=("root",),
            ca=concatenated(keys.path("root-and-intermediate.pem"), keys.root, keys.intermediate),
        )
        row(
            "a leaf and its intermediate, the intermediate in the CA file too: accepted",
            keys.issue("twice", "intermediate", CODE_SIGNING),
            None,
            ca=concatenated(keys.path("root-and-intermediate.pem"), keys.root, keys.intermediate),
        )

        row(
            "a leaf with no extended key usage",
            keys.issue("no-usages", "intermediate", NO_USAGES),
            ("(CN = stewmgr test no-usages) is not meant for code signing (extended key usages: none",),
        )
        row(
            "a leaf for code signing and servers: accepted",
            keys.issue("also-server", "intermediate", LEAF_EXTENSIONS + "extendedKeyUsage=codeSigning,serverAuth\n"),
            None,
        )
        row(
            "a leaf with the lifetime-signing usage",
            keys.issue("lifetime", "intermediate", LIFETIME),
            ("(CN = stewmgr test lifetime) has the lifetime-signing usage (1.3.6.1.4.1.311.10.3.13)",),
        )
        keys.issue("lifetime-intermediate", "root", CA_FOR_LIFETIME)
        row(
            "an intermediate with the lifetime-signing usage",
            keys.issue("under-lifetime", "lifetime-intermediate", CODE_SIGNING),
            ("CN = stewmgr test lifetime-intermediate, above", "has the lifetime-signing usage"),
            chain=("lifetime-intermediate",),
        )
        row(
            "a leaf for code signing and any use: accepted (the CAs' rule)",
            keys.issue("also-any-use", "intermediate", ALSO_ANY_USE),
            None,
        )
        row(
            "a root restricted to servers",
            cls.restricted.issue("under-restricted", "intermediate", CODE_SIGNING),
            ("CN = stewmgr test root, above", "does not allow code signing (extended key usages: 1.3.6.1.5.5.7.3.1)"),
            owner=cls.restricted,
        )
        # Windows would take it (it lists code signing, and
        # anyExtendedKeyUsage allows every usage anyway); refused as on an
        # intermediate: no CA above a code-signing leaf, the root included,
        # may allow any usage.
        row(
            "a root for code signing and any use",
            cls.any_use_root.issue("under-any-use-root", "intermediate", CODE_SIGNING),
            ("CN = stewmgr test root, above", "allows any extended key usage (anyExtendedKeyUsage, 2.5.29.37.0)"),
            owner=cls.any_use_root,
        )
        keys.issue("code-only-intermediate", "root", CA_FOR_CODE)
        keys.issue("server-reissue", "root", CA_FOR_SERVERS, reissue="code-only-intermediate")
        row(
            "an intermediate for code signing, then its reissue for servers (the same name and key)",
            keys.issue("under-reissued", "code-only-intermediate", CODE_SIGNING),
            (
                "CN = stewmgr test code-only-intermediate, above",
                "does not allow code signing (extended key usages: " "1.3.6.1.5.5.7.3.1)",
            ),
            chain=("code-only-intermediate", "server-reissue"),
        )
        # The intermediate reissued under another root, with an expired
        # copy from the first root before it: openssl takes the copy that
        # is valid now, so the chain ends at the root for servers.
        keys.self_signed(
            "server-root",
            "server-root",
            (
                "basicConstraints=critical,CA:TRUE",
                "keyUsage=critical,keyCertSign,cRLSign",
                "extendedKeyUsage=serverAuth",
            ),
        )
        keys.issue("expired-intermediate", "root", CA_EXTENSIONS, days=(-3, -1), reissue="intermediate")
        keys.issue("server-rooted-intermediate", "server-root", CA_EXTENSIONS, reissue="intermediate")
        row(
            "an expired copy of the intermediate from the root, then one valid now from a root for servers",
            keys.issue("under-two-roots", "intermediate", CODE_SIGNING),
            (
                "CN = stewmgr test server-root, above",
                "does not allow code signing (extended key usages: " "1.3.6.1.5.5.7.3.1)",
            ),
            chain=("expired-intermediate", "server-rooted-intermediate"),
            ca=concatenated(keys.path("root-and-server-root.pem"), keys.root, keys.path("server-root.crt")),
        )
        # The intermediate cross-signed by a root that the CA file does not
        # hold: openssl verify takes the first copy it is given.
        keys.self_signed(
            "other-root", "other-root", ("basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign")
        )
        keys.issue("cross-signed", "other-root", CA_EXTENSIONS, reissue="intermediate")
        cross = keys.issue("under-cross", "intermediate", CODE_SIGNING)
        row(
            "an intermediate, then its cross-signed copy from a root not in the CA file: accepted",
            cross,
            None,
            chain=("intermediate", "cross-signed"),
        )
        row(
            "a cross-signed copy of the intermediate from a root not in the CA file, then the intermediate: accepted",
            cross,
            None,
            chain=("cross-signed", "intermediate"),
        )
        garbage = keys.path("garbage.crt")
        with open(garbage, "w") as f:
            f.write("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n")
        row(
            "a certificate file whose certificate is no certificate",
            (garbage, keys.path("good.key")),
            ("STEWMGR_SIGN_CERT: not a certificate that can be read: ",),
        )
        row(
            "a chain whose intermediate is no certificate",
            keys.issue("above-garbage", "intermediate", CODE_SIGNING),
            ("STEWMGR_SIGN_CERT: not a certificate that can be read: ", "openssl fails on a block in it"),
            chain=("garbage",),
        )
        keys.issue("any-use-intermediate", "root", CA_FOR_ANY_USE)
        row(
            "an intermediate with anyExtendedKeyUsage",
            keys.issue("under-any-use", "any-use-intermediate", CODE_SIGNING),
            ("CN = stewmgr test any-use-intermediate, above", "allows any extended key usage (anyExtendedKeyUsage"),
            chain=("any-use-intermediate",),
        )
        keys.issue("code-intermediate", "root", CA_FOR_CODE)
        row(
            "an intermediate that limits its usages to code signing: accepted",
            keys.issue("under-code", "code-intermediate", CODE_SIGNING),
            None,
            chain=("code-intermediate",),
        )

        # A chain of DEEP intermediates, the one below the root for servers.
        issuer = "root"
        for n in range(DEEP):
            keys.issue("deep-%d" % n, issuer, CA_FOR_SERVERS if n == 0 else CA_EXTENSIONS)
            issuer = "deep-%d" % n
        row(
            "an intermediate for servers %d links above the leaf" % DEEP,
            keys.issue("deepest", issuer, CODE_SIGNING),
            ("CN = stewmgr test deep-0, above", "does not allow code signing"),
            chain=["deep-%d" % n for n in reversed(range(DEEP))],
        )

    def test_each_chain_is_accepted_or_refused_in_one_line(self):
        for label, environ, password, expected in self.rows:
            with self.subTest(label):
                try:
                    signing.check(signing.read_settings(environ, password))
                    refusal = None
                except signing.SigningError as refused:
                    refusal = str(refused)
                if expected is None:
                    self.assertIsNone(refusal)
                else:
                    self.assertIsNotNone(refusal, "accepted")
                    for text in expected:
                        self.assertIn(text, refusal)
                    self.assertNotIn("\n", refusal)

    def test_the_release_refuses_in_one_line_and_leaves_the_package(self):
        copy = os.path.join(self.work, "release")
        shutil.copytree(
            os.path.join(SOURCE, "tools"), os.path.join(copy, "tools"), ignore=shutil.ignore_patterns("__pycache__")
        )
        package = os.path.join(copy, "build", "release", "package")
        os.makedirs(package)
        with open(os.path.join(package, "stewmgr-0.0.0-win64.zip"), "wb") as f:
            f.write(b"the package published before")
        rows = {label: (environ, password, expected) for label, environ, password, expected in self.rows}
        plain = {k: v for k, v in os.environb.items() if not k.startswith(b"STEWMGR_") and k != b"PYTHONPATH"}
        for label in RELEASE_ROWS:
            environ, password, expected = rows[label]
            with self.subTest(label):
                # The timestamp server is never asked: the chain is refused first.
                env = dict(
                    plain,
                    STEWMGR_SIGN_REQUIRED=b"1",
                    STEWMGR_SIGN_PASSWORD=password,
                    STEWMGR_SIGN_TIMESTAMP_URL=b"http://127.0.0.1:9/",
                    **{os.fsdecode(k): os.fsencode(v) for k, v in environ.items()}
                )
                done = subprocess.run(
                    ["./tools/release"],
                    cwd=copy,
                    env={os.fsencode(k): v for k, v in env.items()},
                    capture_output=True,
                    timeout=300,
                    check=False,
                )
                output = (done.stdout + done.stderr).decode("utf-8", "replace")
                self.assertEqual(done.returncode, 1, output)
                self.assertEqual(len(output.splitlines()), 1, output)
                for text in expected:
                    self.assertIn(text, output)
                if password:
                    self.assertNotIn(password, done.stdout + done.stderr)
                self.assertEqual(os.listdir(os.path.dirname(package)), ["package"])
                self.assertEqual(os.listdir(package), ["stewmgr-0.0.0-win64.zip"])
                with open(os.path.join(package, "stewmgr-0.0.0-win64.zip"), "rb") as f:
                    self.assertEqual(f.read(), b"the package published before")


if __name__ == "__main__":
    unittest.main()
