"""What the release's tests share: where they run, committed copies of
the repository to run tools/release in, the published package read and
checked, and the throwaway signing setup.

CTest gives each test module its settings in the environment:

  RELEASE_SOURCE   the checkout (its build/release is left alone)
  RELEASE_WORK     a folder of the module's own, emptied first
  RELEASE_EXE      stewmgr.exe as the tests' own build made it
  RELEASE_VERSION  the project's version
"""
import contextlib
import functools
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

from pki import LEAF_EXTENSIONS, Keys, TimestampServer
from stewtest import programs
from stewtools import release
from stewtools.release import main, package, signing

TIMEOUT = 300
# How long a step that the rows bound at 60 s or less may take before its
# row fails as hung: far above those limits, and below the 300 s that the
# programs the rows leave behind sleep, so that waiting for one fails.
HANG_SECONDS = 120
COMMIT_TIME = 1767225600  # 2026-01-01 00:00:00 UTC, the copies' commit
# Written in two parts, so that this file, which the release copies with
# the sources, does not hold the password's bytes the rows look for.
PASSWORD = b"correct horse " + b'"battery" $staple; %s'
NOT_UTF8_PASSWORD = b"caf\xe9 \xff"
ANOTHER_UID = 4321
SIGN_VARIABLES = (
    b"STEWMGR_SIGN_CERT",
    b"STEWMGR_SIGN_KEY",
    b"STEWMGR_SIGN_PASSWORD",
    b"STEWMGR_SIGN_TIMESTAMP_URL",
    b"STEWMGR_SIGN_TIMESTAMP_SECONDS",
    b"STEWMGR_SIGN_REQUIRED",
    b"STEWMGR_SIGN_CA",
    b"STEWMGR_SIGN_TIMESTAMP_CA",
    b"STEWMGR_SIGN_ALLOW_NO_GIT",
    b"SOURCE_DATE_EPOCH",
)
SETTINGS = ("RELEASE_SOURCE", "RELEASE_WORK", "RELEASE_EXE", "RELEASE_VERSION")


def configuration():
    """(source, work, exe, version); a missing setting ends the run with
    one line naming it."""
    missing = [name for name in SETTINGS if not os.environ.get(name)]
    if missing:
        sys.exit("release tests: %s not set (CTest sets them: ctest --preset release-tests)" % ", ".join(missing))
    programs.require(
        "release tests", *programs.RELEASE_TESTS, *(programs.RELEASE_TESTS_AS_ROOT if os.geteuid() == 0 else ())
    )
    return tuple(os.environ[name] for name in SETTINGS)


SOURCE, WORK, EXE, VERSION = configuration() if __name__ != "__main__" else (None,) * 4


def fresh_work():
    """The module's work folder, emptied (an immutable or append-only
    file that an interrupted run left made changeable first)."""
    if os.path.lexists(WORK):
        subprocess.run(["chattr", "-R", "-i", "-a", WORK], capture_output=True, check=False)
        try:
            shutil.rmtree(WORK)
        except OSError as wrong:
            sys.exit("release tests: cannot empty %s: %s: %s" % (WORK, wrong.filename, wrong.strerror))
    os.makedirs(WORK)
    return WORK


def environment(signing_settings=(), **extra):
    env = {k: v for k, v in os.environb.items() if k not in SIGN_VARIABLES and k != b"PYTHONPATH"}
    for key, value in dict(signing_settings).items():
        env[os.fsencode(key)] = value if isinstance(value, bytes) else os.fsencode(value)
    for key, value in extra.items():
        env[os.fsencode(key)] = os.fsencode(value)
    env[b"no_proxy"] = b"127.0.0.1"
    return env


def git_env():
    stamp = "@%d +0000" % COMMIT_TIME
    return dict(
        os.environ,
        GIT_AUTHOR_DATE=stamp,
        GIT_COMMITTER_DATE=stamp,
        GIT_AUTHOR_NAME="t",
        GIT_AUTHOR_EMAIL="t@example.org",
        GIT_COMMITTER_NAME="t",
        GIT_COMMITTER_EMAIL="t@example.org",
    )


def make_repository(folder, source=None):
    """A copy of the checkout's tracked files, committed at COMMIT_TIME and
    tagged vVERSION (a plain tag): the release, which its package is named
    for."""
    source = source or SOURCE
    files = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in (os.fsdecode(n) for n in files.split(b"\0") if n):
        if os.path.lexists(os.path.join(source, name)):
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(folder, name), follow_symlinks=False)
    for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "release test"], ["tag", "v" + VERSION]):
        subprocess.run(["git", "-C", folder, *args], env=git_env(), capture_output=True, check=True)
    return folder


@contextlib.contextmanager
def no_hang(test, what, seconds=HANG_SECONDS):
    """Fails test, naming what hung, when the block (in the main thread)
    has not ended within seconds: a hang is one failing row."""

    def late(_number, _frame):
        raise test.failureException("%s did not end within %d s" % (what, seconds))

    previous = signal.signal(signal.SIGALRM, late)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


def run_release(repo, env, wrap=(), **options):
    done = subprocess.run(
        [*wrap, "./tools/release"], cwd=repo, env=env, capture_output=True, timeout=TIMEOUT, check=False, **options
    )
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"), done.stdout + done.stderr


# tools/release up to the end of its builds, which leave build/release as
# build() made it (release.json too, which the release later rewrites).
REAL_BUILD = """import sys
from stewtools.release import main
real_build = main.build
def build(*args):
    real_build(*args)
    sys.exit(0)
main.build = build
sys.exit(main.main())
"""


def real_build(label):
    """build/release of tools/release's real builds, run in a repository
    of its own (WORK/label): the trees that with_copied_build's release
    copies.  A run that fails ends the module's run, saying why."""
    repo = make_repository(os.path.join(WORK, label))
    done = subprocess.run(
        [sys.executable, "-c", REAL_BUILD],
        cwd=repo,
        capture_output=True,
        timeout=TIMEOUT,
        env=dict(environment(), PYTHONPATH=os.environ["PYTHONPATH"]),
    )
    if done.returncode != 0:
        sys.exit(
            "release tests: the builds that the rows copy failed (exit %d):\n%s"
            % (done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"))
        )
    return os.path.join(repo, "build", "release")


# The rows that run the release in a script of their own to see what it
# does at and after publication have no business with its two clean
# builds, whose CPU they would spend many times over: build() is replaced
# by a copy of the trees that a real build of the same sources made (its
# exe, release.json, README.txt and CMakeFiles), which the later steps
# read as they would read their own.  The rows whose subject is the
# build, the sources or the toolchain run the release whole.
COPIED_BUILD = """import json, os, shutil, sys
from stewtools.release import main
def files_of(folder):
    found = {}
    for at, folders, names in os.walk(folder):
        folders[:] = [f for f in folders if f != "__pycache__"]  # what the builds' Python wrote
        for name in names + [f for f in folders if os.path.islink(os.path.join(at, f))]:
            path = os.path.join(at, name)
            if os.path.islink(path):
                found[os.path.relpath(path, folder)] = os.readlink(path)
            else:
                with open(path, "rb") as f:
                    found[os.path.relpath(path, folder)] = f.read()
    return found
def copied_build(top, source, held, epoch):
    if files_of(source) != files_of(os.path.join(BUILT, "source")):
        sys.exit("the build copied was made from other sources than %s" % source)
    for tree in ("build", os.path.join("reproducible", "its-build")):
        shutil.copytree(os.path.join(BUILT, tree), os.path.join(top, tree), symlinks=True)
    # release.json names README.txt in the build that wrote it: here, its copy.
    built, copy = os.path.join(os.path.abspath(BUILT), "build"), os.path.abspath(os.path.join(top, "build"))
    with open(os.path.join(copy, "release.json")) as f:
        facts = json.load(f)
    facts = {k: copy + v[len(built):] if v.startswith(built + os.sep) else v for k, v in facts.items()}
    if not (facts["readme"].startswith(copy + os.sep) and os.path.isfile(facts["readme"])):
        sys.exit("release.json names README.txt at %s, not in its copy %s" % (facts["readme"], copy))
    with open(os.path.join(copy, "release.json"), "w") as f:
        json.dump(facts, f, indent=1)
        f.write("\\n")
    return facts, os.path.join(top, "reproducible", "its-build", "stewmgr.exe")
main.build = copied_build
"""


def repository_of(built, folder):
    """A repository made from the one real_build built in (its committed
    copy of the checkout), so that a row and the build it copies have the
    same sources even when the checkout changes while the tests run."""
    return make_repository(folder, source=os.path.dirname(os.path.dirname(built)))


def with_copied_build(script, built):
    """script, the release's build() in it replaced by a copy of built
    (real_build's)."""
    return "BUILT = %r\n%s%s" % (built, COPIED_BUILD, script)


def published(repo):
    """{file name: bytes} of build/release/package."""
    folder = os.path.join(repo, "build", "release", "package")
    if not os.path.isdir(folder):
        return {}
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


def publish_old(repo):
    """A package published before, for the refusals to leave as it is."""
    folder = os.path.join(repo, "build", "release", "package")
    os.makedirs(os.path.dirname(folder), exist_ok=True)
    package.publish(folder, "stewmgr-%s-win64.zip" % VERSION, OLD, COMMIT_TIME)
    return published(repo)


# What makes the exe and the zip, as the release names each, and the
# Debian package that holds it (or, a path: the package that holds that
# file, the Python that tools/release runs with).
TOOLCHAIN = (
    ("compiler", "g++-mingw-w64-x86-64-posix"),
    ("assembler", "binutils-mingw-w64-x86-64"),
    ("linker", "binutils-mingw-w64-x86-64"),
    ("resource compiler", "binutils-mingw-w64-x86-64"),
    ("resource preprocessor", "gcc-mingw-w64-x86-64-posix"),
    ("C runtime", "mingw-w64-x86-64-dev"),
    ("C++ compiler proper", "g++-mingw-w64-x86-64-posix"),
    ("C++ runtime", "g++-mingw-w64-x86-64-posix"),
    ("GCC runtime", "gcc-mingw-w64-x86-64-posix"),
    ("zip writer", "/usr/bin/python3"),
)
# What signs the exe of a signed package.
SIGNER_TOOL = (("signer", "osslsigncode"),)


def package_of(name):
    """name, or the Debian package that holds the file name is a path to."""
    if not name.startswith("/"):
        return name
    done = subprocess.run(
        ["dpkg-query", "-S", os.path.realpath(name)], capture_output=True, timeout=TIMEOUT, check=False
    )
    if done.returncode != 0:
        sys.exit("release tests: dpkg-query finds no package of %s: %s" % (name, done.stderr.decode().strip()))
    return done.stdout.decode().split(":", 1)[0]


@functools.lru_cache(maxsize=None)
def toolchain_packages(rows=TOOLCHAIN):
    """ "NAME VERSION" of the Debian packages that hold what makes the exe
    and the zip (rows, TOOLCHAIN's by default, in their order): what the
    release must record."""
    names = [package_of(name) for _, name in rows]
    done = subprocess.run(
        ["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *sorted(set(names))],
        capture_output=True,
        timeout=TIMEOUT,
        check=False,
    )
    found = {line.split(" ", 1)[0]: line for line in done.stdout.decode().splitlines()}
    if done.returncode != 0 or sorted(found) != sorted(set(names)):
        sys.exit("release tests: dpkg-query finds not all of %s: %s" % (", ".join(names), done.stderr.decode().strip()))
    return tuple(found[name] for name in names)


# What README.txt says in one kind of package only, or in both: (what, a
# text of it, in a signed package, in an unsigned one).
README_ROWS = (
    (
        "the signature's check",
        b"    Get-AuthenticodeSignature stewmgr.exe | Format-List Status, SignerCertificate\r\n",
        True,
        False,
    ),
    ("the signature's status", b"shows Status Valid and the publisher's certificate", True, False),
    ("Windows 7's update for SHA-2 signatures", b"(KB4474419)", True, False),
    ("no signature in this package", b"The signature: this package is not signed.", False, True),
    ("published by the project's CI", b"both made from the tagged sources by the project's own CI.", True, False),
    ("the attestation's check", b"gh attestation verify", True, False),
    ("the attestation's check of the release workflow", b" --signer-workflow ", True, False),
    ("built from the tagged sources", b"stewmgr.exe was built from the tagged sources with\r\n", True, False),
    (
        "a package of one's own, neither published nor attested",
        b"it is not one that the project publishes",
        False,
        True,
    ),
    # both kinds' (short phrases of each sentence)
    ("the hash check that Windows 7's own tools run", b"    certutil -hashfile ", True, True),
    ("certutil's hash, SHA-256", b" SHA256\r\n", True, True),
    ("the PowerShell that the other hash check needs", b"PowerShell 4.0 or later", True, True),
    ("what -start does not start", b"Tavrel stays stopped", True, True),
    ('what a "Failed to" line covers', b"already running", True, True),
    ('what "Successfully UnInstalled" means', b'"Successfully UnInstalled" means', True, True),
    ("a running service's removal once it has stopped", b"is removed when it has stopped", True, True),
    ("how long a command can wait", b"ServicesPipeTimeout", True, True),
    ("when redirected output arrives", b"sent to a file or a pipe", True, True),
)


def check_package(test, files, signed):
    """The packed exe, after checking the package as a whole, signed or
    not."""
    name = "stewmgr-%s-win64.zip" % VERSION
    test.assertEqual(sorted(files), [name, name + ".sha256"], "the package folder")
    data = files[name]
    test.assertEqual(files[name + ".sha256"], ("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)).encode())
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        infos = archive.infolist()
        test.assertEqual([i.filename for i in infos], ["stewmgr.exe", "README.txt"])
        test.assertIsNone(archive.testzip())
        wanted = time.gmtime(COMMIT_TIME)[:6]
        for info in infos:
            test.assertEqual(
                (info.date_time, info.create_system, info.external_attr >> 16),
                (wanted, 0, 0),
                "%s: not dated at the commit's time in UTC with no Unix mode" % info.filename,
            )
            test.assertEqual(
                info.compress_type,
                zipfile.ZIP_STORED,
                "%s is compressed, not stored: another zlib would give other bytes" % info.filename,
            )
        text = archive.read("README.txt")
        test.assertNotIn(b"\n", text.replace(b"\r\n", b""), "README.txt is not CR LF text")
        test.assertIn(("stewmgr %s" % VERSION).encode(), text)
        test.assertNotIn(b"not the release", text, "the release's README.txt says it is not the release")
        test.assertIn(("certutil -hashfile %s SHA256" % name).encode(), text, "README.txt's check names another zip")
        test.assertNotIn(b"@STEWMGR_", text, "README.txt holds a line tools/release was to fill")
        for what, line, in_signed, in_unsigned in README_ROWS:
            test.assertEqual(
                line in text,
                in_signed if signed else in_unsigned,
                "README.txt of a%s package: %s" % (" signed" if signed else "n unsigned", what),
            )
        test.assertEqual(re.findall(rb"(?m)^<<.*", text), [], "README.txt holds a section's marker line")
        # A line of its own for each, naming what it is and its package.
        rows = TOOLCHAIN + (SIGNER_TOOL if signed else ())
        for (role, _), found in zip(rows, toolchain_packages(rows)):
            test.assertRegex(
                text,
                rb"(?m)^    %s: [^\r\n]*Debian's %s\)?\r$" % (re.escape(role.encode()), re.escape(found.encode())),
                "README.txt has no line for the toolchain's %s (%s)" % (role, found),
            )
        return archive.read("stewmgr.exe")


def verify(test, exe_bytes, keys, work):
    path = os.path.join(work, "packed.exe")
    with open(path, "wb") as f:
        f.write(exe_bytes)
    done = subprocess.run(
        ["osslsigncode", "verify", "-CAfile", keys.root, "-TSA-CAfile", keys.root, "-in", path],
        capture_output=True,
        timeout=TIMEOUT,
        check=False,
    )
    output = done.stdout.decode("utf-8", "replace")
    test.assertEqual(done.returncode, 0, output)
    test.assertNotIn("failed", output.lower(), "osslsigncode verify rejects the packed exe against the root alone")
    test.assertEqual(set(re.findall(r"^Message digest algorithm\s*:\s*(\S+)", output, re.M)), {"SHA256"}, output)
    test.assertIn("Timestamp Server Signature verification: ok", output, "the signature is not timestamped")


def signing_settings(settings):
    env = {os.fsencode(k): v if isinstance(v, bytes) else os.fsencode(v) for k, v in settings.items()}
    password = env.pop(b"STEWMGR_SIGN_PASSWORD", b"")
    return signing.read_settings(env, password)


class Signing:
    """The throwaway CA, a password-protected code-signing leaf and its
    chain, and a timestamp server on loopback."""

    def __init__(self, folder):
        self.keys = Keys(folder)
        leaf, self.key = self.keys.issue(
            "signer", "intermediate", LEAF_EXTENSIONS + "extendedKeyUsage=codeSigning\n", password=PASSWORD
        )
        self.cert = self.keys.chain("signer", leaf)
        self.server = TimestampServer(self.keys)

    def settings(self, **more):
        return dict(
            {
                "STEWMGR_SIGN_CERT": self.cert,
                "STEWMGR_SIGN_KEY": self.key,
                "STEWMGR_SIGN_PASSWORD": PASSWORD,
                "STEWMGR_SIGN_CA": self.keys.root,
            },
            **more
        )

    def close(self):
        self.server.close()


# The package's publication on its own: a small package, and the old one
# it replaces.
def package_files():
    return [("stewmgr.exe", b"MZ" + bytes(5000)), ("README.txt", b"read me\r\n")]


OLD = [("stewmgr.exe", b"MZ old"), ("README.txt", b"old\r\n")]


def publish_state(folder):
    """The published package as {name: bytes}, and what else lies beside it."""
    files = {}
    if os.path.isdir(folder):
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), "rb") as f:
                files[name] = f.read()
    beside = sorted(n for n in os.listdir(os.path.dirname(folder)) if n != os.path.basename(folder))
    return files, beside


def whole(files, name, content):
    data = package.zip_bytes(content, COMMIT_TIME)
    return files == {name: data, name + ".sha256": package.checksum_line(name, data).encode()}


def fresh_publication(label):
    folder = os.path.join(WORK, label, "package")
    os.makedirs(os.path.dirname(folder))
    package.publish(folder, "p.zip", OLD, COMMIT_TIME)
    return folder


def process_state(pid):
    """The state letter of pid, None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except FileNotFoundError:
        return None


def running(pid):
    """Whether a process that is not ours runs: gone, or a zombie that no
    one has reaped yet (its files closed), it does not."""
    return process_state(pid) not in (None, "Z")


def children_of(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(child) for child in f.read().split()]


def lock_refused(test, top, when):
    """Fails the test unless the lock of top is refused as held."""
    with test.assertRaisesRegex(release.ReleaseError, "another release is running", msg="the lock was taken %s" % when):
        os.close(main.lock(top))


def lock_free(test, top, when):
    """Fails the test unless the lock of top can be taken."""
    try:
        os.close(main.lock(top))
    except release.ReleaseError as refused:
        test.fail("%s: %s" % (when, refused))
