"""A missing program named with its Debian package: stewtest.programs ends
a test's run in one line that names each, and nothing is said while all
are there; tools/install-deps names each missing package once and the
command that installs them, or installs them with a line a step and
apt's output in a log of its own.  install-deps runs from another folder,
on a PATH of its own, with stand-ins for dpkg-query (nothing installed),
id, sudo and apt-get."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

from stewtest import programs
from stewtools import packages

# (what, the programs on PATH, the programs required, the line it ends with)
CASES = [
    ("all there", ["git", "strace"], ["git", "strace"], None),
    (
        "one missing",
        ["git"],
        ["git", "strace"],
        "check: strace is not installed (Debian: apt-get install strace, " "or tools/install-deps)",
    ),
    (
        "two missing, one package each",
        [],
        ["setpriv", "strace"],
        "check: setpriv and strace are not installed (Debian: apt-get install strace util-linux, or tools/install-deps)",
    ),
]


class Require(unittest.TestCase):
    def test_each_missing_program_by_its_package(self):
        for what, present, required, line in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                for name in present:
                    path = os.path.join(folder, name)
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(path, stat.S_IRWXU)
                with mock.patch.dict(os.environ, {"PATH": folder}):
                    if line is None:
                        programs.require("check", *required)
                    else:
                        with self.assertRaises(SystemExit) as ended:
                            programs.require("check", *required)
                        self.assertEqual(ended.exception.code, line)


# Where Debian's packages put programs, and its python3.
DEBIAN_PATH = "/usr/bin:/bin:/usr/sbin:/sbin"
DEBIAN_PYTHON = "/usr/bin/python3"


class Table(unittest.TestCase):
    def owner(self, path):
        """The package dpkg says holds path (under either spelling of a
        merged /usr), or None."""
        spellings = [path, path[len("/usr") :] if path.startswith("/usr/") else "/usr" + path]
        for spelling in spellings:
            done = subprocess.run(["dpkg-query", "-S", spelling], capture_output=True, text=True, check=False)
            if done.returncode == 0:
                return done.stdout.split(":", 1)[0]
        return None

    def brought(self, package):
        """The package and those it depends on directly: the ones that
        installing it puts in place."""
        done = subprocess.run(
            ["dpkg-query", "-W", "-f=${Pre-Depends}, ${Depends}", package], capture_output=True, text=True, check=False
        )
        return {package} | {word.split()[0] for word in done.stdout.replace("|", ",").split(",") if word.strip()}

    def test_each_program_is_in_its_package(self):
        """Each row whose program (or module) this machine has names the
        package dpkg says it came from, or one that brings it (python3 its
        python3-minimal); a program chosen by an alternative (wine) is
        looked up where the alternative leads."""
        if shutil.which("dpkg-query") is None:
            self.skipTest("no dpkg-query: not a Debian")
        for name, package, _ in packages.table():
            self.assertNotIn("{", name + package, "a name that tools/versions does not give")
            if name == "-":
                continue
            with self.subTest(name):
                if name.startswith("import:"):
                    done = subprocess.run(
                        [DEBIAN_PYTHON, "-c", "import %s; print(%s.__file__)" % (name[7:], name[7:])],
                        capture_output=True,
                        text=True,
                        check=False,
                    )
                    path = done.stdout.strip() if done.returncode == 0 else None
                else:
                    path = shutil.which(name, path=DEBIAN_PATH)
                if path is None:
                    self.skipTest("%s is not installed here" % name)
                owner = self.owner(path) or self.owner(os.path.realpath(path))
                self.assertIn(owner, self.brought(package), path)

    def test_each_steps_programs_are_in_its_set(self):
        """What each step's own check requires is in the sets of
        tools/install-deps run before it, else only a fresh machine finds
        it missing: tools/test installs the test set; the release tests run
        after the release set too.  A row of no set names a package every
        Debian has (dpkg)."""
        lint = subprocess.run(
            [os.path.join(ROOT, "tools", "lint"), "--needs"], capture_output=True, text=True, check=True
        ).stdout.split()
        with open(os.path.join(ROOT, "tools", "test")) as f:
            text = f.read()
        started = [word for word in re.findall(r"(?m)^\s*step \S+ (\S+)", text) if "/" not in word]
        started += re.findall(r"sh -c '(\S+) --workflow", text)  # what runs the presets' workflows at once
        self.assertIn("git", lint)
        self.assertIn("cmake", started)
        sets = {name: row_sets for name, _, row_sets in packages.table()}
        for what, names, wanted in (
            ("the lint", lint, ["test"]),
            ("tools/test's steps", started, ["test"]),
            ("the release tests", programs.RELEASE_TESTS + programs.RELEASE_TESTS_AS_ROOT, ["release", "test"]),
            ("tools/test's check", programs.TOOLS_TEST_CHECK, ["test"]),
        ):
            for name in names:
                with self.subTest(what, program=name):
                    self.assertIn(name, sets, "tools/packages has no line for it")
                    if sets[name]:
                        self.assertEqual(
                            [s for s in wanted if s not in sets[name]], [], "not in these sets of tools/packages"
                        )


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
INSTALL_DEPS = os.path.join(ROOT, "tools", "install-deps")
# What install-deps runs besides its stand-ins.
SHELL_TOOLS = ["sh", "dirname", "sed", "awk", "mktemp", "rm", "env"]
NOTHING_INSTALLED = "#!/bin/sh\nexit 1\n"
# A sudo that runs its command as it is, and an apt-get that says what it
# was asked, with which DEBIAN_FRONTEND, and talks as apt does.
SUDO = '#!/bin/sh\necho sudo >> "$CALLS"\nexec "$@"\n'
APT_GET = (
    '#!/bin/sh\necho "apt-get $* DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >> "$CALLS"\n'
    'for i in 1 2 3; do echo "apt noise $i"; echo "dpkg noise $i" >&2; done\n'
    'case "$1" in %s) exit 100 ;; esac\n'
    '[ -z "${SIGNAL:-}" ] || [ "$1" != install ] || kill -"$SIGNAL" "$PPID"\n'
)
RUN_PACKAGES = "cmake make python3 g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64"


class InstallDeps(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.top)
        self.bin = os.path.join(self.top, "bin")
        self.tmp = os.path.join(self.top, "tmp")
        os.makedirs(self.bin)
        os.makedirs(self.tmp)
        for tool in SHELL_TOOLS:
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        self.calls = os.path.join(self.top, "calls")

    def run_it(self, uid, sudo, failing="none", installed=NOTHING_INSTALLED, *args, **extra):
        """install-deps ARGS as user uid, with or without sudo, whose apt-get
        fails at the step failing (update, install or none); extra: more of
        the environment (TMPDIR another, SIGNAL one that apt-get install
        sends install-deps)."""
        texts = {"id": "#!/bin/sh\necho %d\n" % uid, "dpkg-query": installed, "apt-get": APT_GET % failing}
        if sudo:
            texts["sudo"] = SUDO
        for name, text in texts.items():
            with open(os.path.join(self.bin, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.bin, name), 0o755)
        env = dict({"PATH": self.bin, "TMPDIR": self.tmp, "CALLS": self.calls}, **extra)
        return subprocess.run(
            [INSTALL_DEPS, *args],
            env=env,
            cwd=self.top,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
        )

    def called(self):
        if not os.path.exists(self.calls):
            return []
        with open(self.calls) as f:
            return f.read().splitlines()

    def test_nothing_missing_says_nothing(self):
        done = self.run_it(1000, False, "none", "#!/bin/sh\necho 'install ok installed'\n")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
        self.assertEqual(self.called(), [])

    def test_without_root_or_sudo_names_the_command(self):
        for args, expected in ((["run"], RUN_PACKAGES), ([], None)):
            with self.subTest(args=args):
                done = self.run_it(1000, False, "none", NOTHING_INSTALLED, *args)
                self.assertEqual(done.returncode, 1, done.stderr)
                first, command = done.stderr.splitlines()
                listed = first.split("install-deps: missing: ", 1)[1].split()
                self.assertEqual(len(listed), len(set(listed)), "a package named twice: %s" % first)
                if expected is not None:
                    self.assertEqual(listed, expected.split())
                self.assertEqual(
                    command,
                    "install-deps: as root, run: %s %s (or: apt-get install %s)"
                    % (INSTALL_DEPS, (args or ["test"])[0], " ".join(listed)),
                )
                self.assertEqual(self.called(), [])

    def test_installs_a_line_a_step(self):
        # (as whom, through sudo)
        for uid, sudo in ((0, False), (1000, True)):
            with self.subTest(uid=uid):
                if os.path.exists(self.calls):
                    os.remove(self.calls)
                done = self.run_it(uid, sudo, "none", NOTHING_INSTALLED, "run")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout, "")
                self.assertEqual(
                    done.stderr,
                    "install-deps: updating the package lists (apt-get update)\n"
                    "install-deps: installing %s\n" % RUN_PACKAGES,
                )
                self.assertEqual(
                    self.called(),
                    ["sudo"] * sudo
                    + ["apt-get update DEBIAN_FRONTEND="]
                    + ["sudo"] * sudo
                    + ["apt-get install -y %s DEBIAN_FRONTEND=noninteractive" % RUN_PACKAGES],
                )
                self.assertEqual(os.listdir(self.tmp), [], "the log is left")

    def test_a_failing_step_names_its_log(self):
        install = "env DEBIAN_FRONTEND=noninteractive apt-get install -y " + RUN_PACKAGES
        missing = os.path.join(self.top, "missing")
        # (what fails, its command, TMPDIR, where the log is)
        for failing, last, tmpdir, folder in (
            ("update", "apt-get update", self.tmp, self.tmp),
            ("install", install, self.tmp, self.tmp),
            ("install", install, missing, "/tmp"),
        ):
            with self.subTest(failing=failing, tmpdir=tmpdir):
                done = self.run_it(1000, True, failing, NOTHING_INSTALLED, "run", TMPDIR=tmpdir)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertNotIn("noise", done.stdout + done.stderr)
                said = done.stderr.splitlines()
                prefix = "install-deps: failed: sudo %s; its output is in " % last
                self.assertTrue(said[-1].startswith(prefix), said)
                log = said[-1][len(prefix) :]
                self.assertEqual(os.path.dirname(log), folder)
                with open(log) as f:
                    self.assertIn("dpkg noise 3\n", f.read())
                os.remove(log)

    def test_an_interrupted_run_removes_its_log(self):
        for signal, status in (("HUP", 129), ("INT", 130), ("TERM", 143)):
            with self.subTest(signal):
                done = self.run_it(0, False, "none", NOTHING_INSTALLED, "run", SIGNAL=signal)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertEqual(os.listdir(self.tmp), [], "the log is left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
