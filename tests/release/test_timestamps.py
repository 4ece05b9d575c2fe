"""The signing step on its own (signing.sign, as the release runs it)
against timestamp servers that refuse, hang, trickle or replay, a
certificate that expires while it is stamped, a SIGTERM and a full disk;
tools/release signed whole is test_signing.py's."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from pki import CODE_SIGNING, TimestampServer
from release_fixture import (
    EXE,
    NOT_UTF8_PASSWORD,
    PASSWORD,
    TIMEOUT,
    Signing,
    children_of,
    fresh_work,
    no_hang,
    running,
    signing_settings,
)
from stewtools.release import signing


def setUpModule():
    global WORK, SIGNER
    WORK = fresh_work()
    SIGNER = Signing(os.path.join(WORK, "keys"))


def tearDownModule():
    SIGNER.close()


ENDED_SIGNER = """import sys
from stewtools.release import children, signing
children.end_on_signals()
env = {k.encode(): v.encode() for k, v in zip(sys.argv[1::2], sys.argv[2::2])}
settings = signing.read_settings(env, b"")
try:
    signing.sign(settings, "in.exe", "stewmgr.exe", "t", signing.check(settings))
except children.Ended:
    sys.exit(143)
"""


def sign_table(keys, server, https, unreachable, cert, key):
    """The signing step itself on a copy of the exe: what the timestamp
    server or time does after the checks passed."""
    replayed = keys.issue("replayed", "intermediate", CODE_SIGNING)

    def brief():
        """A certificate valid 5 s more, made when its case comes."""
        leaf, key = keys.issue("brief", "intermediate", CODE_SIGNING, days=(0, 65 / 86400))
        return dict(
            base,
            STEWMGR_SIGN_CERT=keys.chain("brief", leaf),
            STEWMGR_SIGN_KEY=key,
            STEWMGR_SIGN_PASSWORD=b"",
            STEWMGR_SIGN_TIMESTAMP_SECONDS="60",
        )

    base = {
        "STEWMGR_SIGN_CERT": cert,
        "STEWMGR_SIGN_KEY": key,
        "STEWMGR_SIGN_PASSWORD": PASSWORD,
        "STEWMGR_SIGN_CA": keys.root,
        "STEWMGR_SIGN_TIMESTAMP_URL": server.url,
        "STEWMGR_SIGN_TIMESTAMP_SECONDS": "3",
    }
    latin = keys.issue("latin", "intermediate", CODE_SIGNING, password=NOT_UTF8_PASSWORD)
    no_key_usage = keys.issue(
        "no-key-usage", "intermediate", "basicConstraints=critical,CA:FALSE\n" "extendedKeyUsage=codeSigning\n"
    )
    # osslsigncode verify prints subjects: words in them are no verdict.
    mirror = keys.issue(
        "mirror",
        "intermediate",
        CODE_SIGNING,
        subject="/O=Mirror Error Studios/OU=Signature " "verification: failed/CN=Failed Builds",
    )
    cases = [
        (
            "a subject with Error, Failed and a verdict in it: signed and timestamped",
            dict(
                base,
                STEWMGR_SIGN_CERT=keys.chain("mirror", mirror[0]),
                STEWMGR_SIGN_KEY=mirror[1],
                STEWMGR_SIGN_PASSWORD=b"",
            ),
            None,
            None,
        ),
        ("a timestamp server that refuses", base, "refuse", "answered 'HTTP/1.0 500 Refused'"),
        ("a timestamp server that never answers", base, "hang", "did not answer within 3 s"),
        (
            "a timestamp server that cannot be reached, signing required",
            dict(
                base,
                STEWMGR_SIGN_REQUIRED="1",
                STEWMGR_SIGN_TIMESTAMP_URL="http://127.0.0.1:%d/" % unreachable.getsockname()[1],
            ),
            "answer",
            "could not be reached",
        ),
        ("a timestamp server that sends garbage, then trickles", base, "trickle", "did not answer within"),
        (
            "a timestamp server that refuses, then streams without end",
            base,
            "refuse-flood",
            "answered 'HTTP/1.0 500 Refused'",
        ),
        (
            "a timestamp server that streams without end: the signer's memory bounded, then its time",
            dict(base, STEWMGR_SIGN_TIMESTAMP_SECONDS="5"),
            "flood",
            # osslsigncode 2.9 waits at its memory's limit, 2.5 (libcurl) fails there and the release's own
            # query reads the flood
            ("did not answer within 5 s", "answered more than 65536 bytes"),
        ),
        (
            "an https timestamp server, its CA given: signed and timestamped, where osslsigncode takes a CA file",
            dict(base, STEWMGR_SIGN_TIMESTAMP_URL=https.url, STEWMGR_SIGN_TIMESTAMP_CA=keys.root),
            None,
            None if takes_https_ca() else "this osslsigncode has no -HTTPS-CAfile",
        ),
        (
            "an https timestamp server that the system's roots do not know",
            dict(base, STEWMGR_SIGN_TIMESTAMP_URL=https.url),
            "answer",
            "certificate verify failed",
        ),
        (
            "a timestamp server that replays an old answer",
            dict(
                base,
                STEWMGR_SIGN_CERT=keys.chain("replayed", replayed[0]),
                STEWMGR_SIGN_KEY=replayed[1],
                STEWMGR_SIGN_PASSWORD=b"",
                STEWMGR_SIGN_TIMESTAMP_SECONDS="60",
            ),
            "replay",
            "does not verify",
        ),
        ("a certificate that expires while it is stamped", brief, "hold7", "does not verify"),
        (
            "a password that is not UTF-8, no timestamp server: signed, with one warning",
            {
                "STEWMGR_SIGN_CERT": keys.chain("latin", latin[0]),
                "STEWMGR_SIGN_KEY": latin[1],
                "STEWMGR_SIGN_PASSWORD": NOT_UTF8_PASSWORD,
                "STEWMGR_SIGN_CA": keys.root,
            },
            None,
            None,
        ),
        (
            "a certificate without key usage (any use of its key), no timestamp server: signed, with one warning",
            {
                "STEWMGR_SIGN_CERT": keys.chain("no-key-usage", no_key_usage[0]),
                "STEWMGR_SIGN_KEY": no_key_usage[1],
                "STEWMGR_SIGN_CA": keys.root,
            },
            None,
            None,
        ),
    ]
    return base, cases


def takes_https_ca():
    """Whether the osslsigncode at hand takes -HTTPS-CAfile (2.6 and
    later; Debian 12's 2.5 checks an https server against the system's
    bundle alone)."""
    usage = subprocess.run(["osslsigncode", "sign", "--help"], capture_output=True, check=False)
    return b"-HTTPS-CAfile" in usage.stdout + usage.stderr


def openssl_query():
    """A timestamp query for a digest of zeros, as the release asks."""
    return subprocess.run(
        ["openssl", "ts", "-query", "-digest", "0" * 64, "-sha256", "-cert"], capture_output=True, check=True
    ).stdout


def watch_memory(peaks, done):
    """Adds the peak address space of this process's osslsigncode, in
    bytes, to peaks, until done is set."""
    while not done.wait(0.1):
        for pid in children_of(os.getpid()):
            try:
                with open("/proc/%d/status" % pid) as f:
                    status = f.read()
            except (FileNotFoundError, ProcessLookupError):
                continue
            peak = re.search(r"^VmPeak:\s*(\d+) kB", status, re.M)  # none once it is a zombie
            if re.search(r"^Name:\s*osslsigncode$", status, re.M) and peak:
                peaks.append(int(peak.group(1)) * 1024)


class SigningStep(unittest.TestCase):
    def test_signing(self):
        """The signing step itself on a copy of the exe: what the timestamp
        server or time does after the checks passed."""
        server = SIGNER.server
        https = TimestampServer(SIGNER.keys, tls=True)
        self.addCleanup(https.close)
        unreachable = socket.socket()  # bound, never listening: a connection to it is refused
        unreachable.bind(("127.0.0.1", 0))
        self.addCleanup(unreachable.close)
        base, cases = sign_table(SIGNER.keys, server, https, unreachable, SIGNER.cert, SIGNER.key)
        memory, signing.SIGNER_MEMORY = signing.SIGNER_MEMORY, 256 << 20  # reached in a second by a flood
        self.addCleanup(setattr, signing, "SIGNER_MEMORY", memory)
        for number, (label, settings, mode, message) in enumerate(cases):
            with self.subTest(label), no_hang(
                self, "the signing step (osslsigncode, the timestamp server's " "answer)"
            ):
                folder = os.path.join(WORK, "sign-%d" % number)
                os.makedirs(folder)
                copy, signed = os.path.join(folder, "in.exe"), os.path.join(folder, "stewmgr.exe")
                shutil.copyfile(EXE, copy)
                for each in (server, https):
                    each.mode = "answer"
                    each.released.clear()
                try:
                    settings = settings() if callable(settings) else settings
                    parsed = signing_settings(settings)
                    if mode == "replay":
                        server.last_reply = b""
                        first = signing_settings(base)
                        signing.sign(first, copy, os.path.join(folder, "first.exe"), "t", signing.check(first))
                    checked = signing.check(parsed)
                    server.mode = https.mode = "hold" if mode == "hold7" else mode or "answer"
                    if mode == "hold7":
                        threading.Timer(7, server.released.set).start()
                    peaks = []
                    if mode == "flood":
                        watcher = threading.Thread(target=watch_memory, args=(peaks, server.released))
                        watcher.start()
                        self.addCleanup(watcher.join)
                    if message is None and parsed.timestamp:
                        lines = signing.sign(parsed, copy, signed, "t", checked)
                        self.assertEqual(lines, ["signed with %s, timestamped by %s" % (parsed.cert, parsed.timestamp)])
                    elif message is None:
                        lines = signing.sign(parsed, copy, signed, "t", checked)
                        self.assertEqual(len(lines), 2, "not one warning saying when the signature ends: %r" % lines)
                        self.assertIn("no timestamp server", lines[1])
                    else:
                        with self.assertRaises(signing.SigningError) as refused:
                            signing.sign(parsed, copy, signed, "t", checked)
                        said = message if isinstance(message, tuple) else (message,)
                        self.assertTrue(
                            any(m in str(refused.exception) for m in said),
                            "refused with %r, not %r" % (str(refused.exception), message),
                        )
                        self.assertFalse(os.path.exists(signed), "a signed exe was left")
                    if mode == "flood":
                        server.released.set()
                        watcher.join()
                        self.assertTrue(peaks, "osslsigncode was never seen")
                        self.assertLessEqual(max(peaks), signing.SIGNER_MEMORY, "osslsigncode's address space grew")
                finally:
                    for each in (server, https):
                        each.released.set()
                        each.mode = "answer"

    def test_verdicts(self):
        """osslsigncode verify judged by its verdict lines: each check of
        the judgement has a report that only it refuses, taken from a real
        report of a timestamped exe (without -TSA-CAfile its timestamp's
        verdict is "failed", its status 0 and its last line "Succeeded")."""
        keys = SIGNER.keys
        folder = os.path.join(WORK, "verdicts")
        os.makedirs(folder)
        copy, signed = os.path.join(folder, "in.exe"), os.path.join(folder, "stewmgr.exe")
        shutil.copyfile(EXE, copy)
        settings = signing_settings(SIGNER.settings(STEWMGR_SIGN_TIMESTAMP_URL=SIGNER.server.url))
        signing.sign(settings, copy, signed, "t", signing.check(settings))
        reports = {}
        for name, options in (("whole", ["-TSA-CAfile", keys.root]), ("no TSA roots", [])):
            done = subprocess.run(
                ["osslsigncode", "verify", "-CAfile", keys.root, *options, "-in", signed],
                capture_output=True,
                check=False,
            )
            self.assertEqual(done.returncode, 0, "osslsigncode verify (%s)" % name)
            reports[name] = done.stdout.decode()
        whole = reports["whole"]
        for line in ("Signature verification: ok", "Timestamp Server Signature verification: ok"):
            self.assertIn("\n%s\n" % line, whole)
        for label, report, timestamped, said in (
            ("a whole report", whole, True, []),
            (
                "the timestamp's verdict failed, status 0, the last line Succeeded",
                reports["no TSA roots"],
                True,
                ["Timestamp Server Signature verification: failed"],
            ),
            (
                "no signature verdict",
                whole.replace("\nSignature verification: ok\n", "\n"),
                True,
                ['no line "Signature verification: ok"'],
            ),
            (
                "no timestamp verdict, one wanted",
                whole.replace("\nTimestamp Server Signature verification: ok\n", "\n"),
                True,
                ['no line "Timestamp Server Signature verification: ok"'],
            ),
            (
                "no timestamp verdict, none wanted",
                whole.replace("\nTimestamp Server Signature verification: ok\n", "\n"),
                False,
                [],
            ),
            (
                "the last line not Succeeded",
                whole.rstrip().rsplit("\n", 1)[0] + "\nFailed\n",
                True,
                ["its last line is 'Failed', not 'Succeeded'"],
            ),
            (
                "words of a verdict indented, as a subject is printed",
                whole.replace(
                    "\nSignature verification: ok\n",
                    "\nSignature verification: ok\n" "\t\tSubject: /CN=Signature verification: failed\n",
                ),
                True,
                [],
            ),
        ):
            with self.subTest(label):
                self.assertEqual(signing.verdict_problems(report, timestamped), said)
        # osslsigncode verify's own report of the signed exe, every verdict
        # "ok" and "Succeeded" last, with the status it exits with replaced
        real_call = signing.call
        for status, said in ((0, None), (1, "osslsigncode verify exited 1")):
            with self.subTest("a whole report, osslsigncode verify exiting %d" % status):

                def call(args, *more, **options):
                    done = real_call(args, *more, **options)
                    if os.path.basename(args[0]) == "osslsigncode" and args[1:2] == ["verify"]:
                        self.assertEqual(signing.verdict_problems(done.stdout.decode(), True), [], "the report")
                        done.returncode = status
                    return done

                signing.call = call
                try:
                    if said is None:
                        signing.verify(settings, signed)
                    else:
                        with self.assertRaisesRegex(signing.SigningError, said):
                            signing.verify(settings, signed)
                finally:
                    signing.call = real_call

    def test_own_query(self):
        """The release's own query of the timestamp server, which says why
        osslsigncode failed: its answer bounded in size and time, an https
        server checked against the CA given."""
        keys, server = SIGNER.keys, SIGNER.server
        https = TimestampServer(keys, tls=True)
        self.addCleanup(https.close)
        query = openssl_query()
        for label, url, cafile, mode, seconds, said in (
            (
                "a server that streams without end",
                server.url,
                signing.SYSTEM_ROOTS,
                "flood",
                20,
                "answered more than 65536 bytes",
            ),
            (
                "a server that answers a byte a second",
                server.url,
                signing.SYSTEM_ROOTS,
                "trickle",
                3,
                "did not answer within 3 s",
            ),
            ("an https server, its CA given", https.url, keys.root, "answer", 20, None),
            (
                "an https server that the CA given does not know",
                https.url,
                signing.SYSTEM_ROOTS,
                "answer",
                20,
                "certificate verify failed",
            ),
        ):
            with self.subTest(label):
                for each in (server, https):
                    each.mode = mode
                    each.released.clear()
                try:
                    answer = signing.ask_timestamp_server(url, query, seconds, cafile)
                finally:
                    for each in (server, https):
                        each.released.set()
                        each.mode = "answer"
                if said is None:
                    self.assertIsNone(answer)
                else:
                    self.assertIn(said, answer or "")

    def test_ended_while_stamping(self):
        """SIGTERM or SIGQUIT (^\\) while osslsigncode waits for the
        timestamp server ends osslsigncode too, and leaves no signed exe;
        so does SIGKILL, and leaves no copy of the key or the
        certificates on the disk."""
        for number in (signal.SIGTERM, signal.SIGQUIT, signal.SIGKILL):
            with self.subTest(signal.Signals(number).name):
                self.end_while_stamping(number)

    def end_while_stamping(self, number):
        keys, server = SIGNER.keys, SIGNER.server
        leaf, key = keys.issue("ended-%d" % number, "intermediate", CODE_SIGNING)
        folder = os.path.join(WORK, "ended-%d" % number)
        os.makedirs(folder)
        shutil.copyfile(EXE, os.path.join(folder, "in.exe"))
        settings = [
            "STEWMGR_SIGN_CERT",
            keys.chain("ended-%d" % number, leaf),
            "STEWMGR_SIGN_KEY",
            key,
            "STEWMGR_SIGN_CA",
            keys.root,
            "STEWMGR_SIGN_TIMESTAMP_URL",
            server.url,
            "STEWMGR_SIGN_TIMESTAMP_SECONDS",
            "600",
        ]
        server.released.clear()
        server.mode = "hang"
        before = server.requests
        signer = subprocess.Popen([sys.executable, "-c", ENDED_SIGNER, *settings], cwd=folder)
        started = []
        try:
            if not server.asked_since(before, signer):
                signer.wait(timeout=TIMEOUT)
                self.fail("osslsigncode never asked the timestamp server (the signer exited %d)" % signer.returncode)
            started = children_of(signer.pid)
            signer.send_signal(number)
            signer.wait(timeout=TIMEOUT)
            # While the server still hangs.  A SIGKILL's death signal reaches
            # osslsigncode as its parent exits; it may not have acted on it yet.
            deadline = time.monotonic() + (30 if number == signal.SIGKILL else 0)
            while any(running(pid) for pid in started) and time.monotonic() < deadline:
                time.sleep(0.05)
            left = [pid for pid in started if running(pid)]
        finally:
            if signer.poll() is None:
                signer.kill()
            server.released.set()
            server.mode = "answer"
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        self.assertEqual(left, [], "osslsigncode still runs")
        self.assertEqual(signer.returncode, -signal.SIGKILL if number == signal.SIGKILL else 143)
        self.assertTrue(started, "the signer had no children")
        if number != signal.SIGKILL:
            self.assertEqual(sorted(os.listdir(folder)), ["in.exe"])
            return
        # osslsigncode's unfinished output may stay (the next run clears it)
        self.assertIn(sorted(os.listdir(folder)), (["in.exe"], ["in.exe", "stewmgr.exe"]))
        with open(key, "rb") as f:
            secret = f.read()
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                self.assertNotIn(secret, f.read(), "%s holds the key" % name)

    def test_full_disk(self):
        """osslsigncode failing on a full disk is reported as a full disk,
        not as a certificate or timestamp problem (the disk's free space as
        statvfs reports it, set to none)."""
        folder = os.path.join(WORK, "full-signing")
        os.makedirs(folder)
        shutil.copyfile(EXE, os.path.join(folder, "in.exe"))
        settings = signing_settings(SIGNER.settings())
        checked = signing.check(settings)
        real_statvfs = os.statvfs
        os.statvfs = lambda path: os.statvfs_result((4096, 4096, 1000, 0, 0, 1000, 0, 0, 0, 255))
        try:
            with self.assertRaisesRegex(signing.SigningError, "no space left on device"):
                signing.sign(
                    settings, os.path.join(folder, "in.exe"), os.path.join(folder, "gone", "stewmgr.exe"), "t", checked
                )
        finally:
            os.statvfs = real_statvfs


if __name__ == "__main__":
    unittest.main()
