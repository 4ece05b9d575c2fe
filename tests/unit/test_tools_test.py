"""tools/test, run from a copy of the tree whose install-deps and lint are
stand-ins, with a stand-in cmake (which runs a stand-in compiler) and a
stand-in clock on PATH: its lines (each step as it starts, and as it ends
with its time; the whole run's time), the first failing step ending the
run with its status, the two workflows run at once (the first to fail
ending the other, an interrupt ending both), and the signing password
that the shell exported kept from every program it starts (strace -f
sees each exec with its environment); and the presets, which print no
environment variables."""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from stewtest import programs

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SECRET = "horse battery staple 7d1f"
TOGETHER = ["native", "asan", "fuzz", "windows", "release-tests"]  # run at once, in this order

# The clock: its n-th reading (from 0) is 10 n^2 seconds, so the steps take
# 30 s, 70 s, 110 s, ... and every line's time is known.
CLOCK = (
    '#!/bin/sh\nn=$(cat "$CLOCK_FILE" 2>/dev/null || echo 0)\necho $((n + 1)) > "$CLOCK_FILE"\necho $((10 * n * n))\n'
)
STEP = '#!/bin/sh\necho "ran %s $*"\n[ "%s" != "${FAIL_PRESET:-}" ] || exit 3\n'
# A preset in HANG_PRESETS writes its process id to CLOCK_FILE.PRESET and
# waits; each other preset of TOGETHER ends once the run has noticed the
# one before it end, which it shows by reading the clock (its first
# FIRST_LANE_READING readings: the run's start, two each for install-deps
# and the lint, and the start of the presets' workflows), so that the run
# notices them in their order and reads the clock so, however slowly it
# looks.
FIRST_LANE_READING = 6
CMAKE = (
    '#!/bin/sh\necho "ran cmake $*"\ncompiler\n'
    'grep "^SigIgn:" /proc/$$/status >"$CLOCK_FILE.$3.ignored"\n'
    'echo "${CMAKE_BUILD_PARALLEL_LEVEL-unset}" >"$CLOCK_FILE.$3.parallel"\n'
    'case " ${HANG_PRESETS:-} " in *" $3 "*) echo $$ >"$CLOCK_FILE.$3"; sleep 300; exit 0 ;; esac\n'
    '[ "$3" != "${FAIL_PRESET:-}" ] || exit 3\n'
    'if [ "$3" = "${SKIP_PRESET:-}" ]; then\n'
    '    mkdir -p "build/$3/Testing/Temporary" && cp "$SKIP_LOG" "build/$3/Testing/Temporary/LastTest.log"\n'
    "fi\n"
    'case "$3" in %s esac\n'
    # the clock's file is empty for a moment while it is written
    'until n=$(cat "$CLOCK_FILE") && [ "${n:-0}" -ge "$readings" ]; do sleep 0.05; done\n'
) % " ".join("%s) readings=%d ;;" % (name, FIRST_LANE_READING + i) for i, name in enumerate(TOGETHER))
# What CTest logs of tests that skip rows: unittest's verbose lines (a
# subTest's row among them) and GoogleTest's under Wine (CR LF), beside
# rows that ran and the summary's repeat of a skipped name.
SKIP_LOG = (
    "8/18 Test: e2e_orphan\n"
    "test_orphan (__main__.Checks.test_orphan) ... \n"
    "  test_orphan (__main__.Checks.test_orphan) [a process of another user] ... skipped 'no CAP_SYS_PTRACE'\n"
    "test_plain (__main__.Checks.test_plain) ... ok\n"
    "test_mount (__main__.Checks.test_mount) ... skipped 'unshare -m: Operation not permitted'\n"
    "[ RUN      ] WithoutRights.EveryRequestFailsAndNothingChanges\r\n"
    "Z:\\work\\tests\\e2e\\stewmgr_e2e.cpp:712: Skipped\r\n"
    "Wine 8.0 grants every access: tested on Windows only\r\n"
    "\r\n"
    "[  SKIPPED ] WithoutRights.EveryRequestFailsAndNothingChanges (0 ms)\r\n"
    "[       OK ] Parallel.EightStopsAtOnce (812 ms)\r\n"
    "[  SKIPPED ] 1 test, listed below:\r\n"
    "[  SKIPPED ] WithoutRights.EveryRequestFailsAndNothingChanges\r\n"
)
SKIPPED = [
    "test: windows skipped test_orphan (__main__.Checks.test_orphan) [a process of another user]: no CAP_SYS_PTRACE",
    "test: windows skipped test_mount (__main__.Checks.test_mount): unshare -m: Operation not permitted",
    "test: windows skipped WithoutRights.EveryRequestFailsAndNothingChanges: "
    "Wine 8.0 grants every access: tested on Windows only",
]


def expected_lines(steps, failed=None, skipped=None):
    """What tools/test prints for steps (name, what the stand-in prints),
    those of TOGETHER at once; failed: the step that fails with exit 3
    (any others of TOGETHER still running, and ended); skipped: the lines
    naming the windows preset's skipped rows."""
    lines, reading = [], 1

    def took(begun, ended):
        seconds = 10 * (ended**2 - begun**2)
        return "%d min %d s" % divmod(seconds, 60) if seconds >= 60 else "%d s" % seconds

    for name, ran in steps:
        if name in TOGETHER:
            continue
        lines += ["test: %s ..." % name, ran]
        if name == failed:
            return lines + ["test: %s failed (exit 3) after %s" % (name, took(reading, reading + 1))]
        lines.append("test: %s passed in %s" % (name, took(reading, reading + 1)))
        reading += 2
    together = [step for step in steps if step[0] in TOGETHER]
    if together:
        lines.append("test: %s and %s at once ..." % (", ".join(TOGETHER[:-1]), TOGETHER[-1]))
        start = reading
        if failed in TOGETHER:
            return (
                lines
                + [dict(together)[failed], "test: %s failed (exit 3) after %s" % (failed, took(start, start + 1))]
                + ["test: %s ended: %s failed" % (name, failed) for name in TOGETHER if name != failed]
            )
        for name, ran in together:
            reading += 1
            lines += [ran, "test: %s passed in %s" % (name, took(start, reading))]
            if name == "windows" and skipped:
                lines += skipped
        reading += 1
    whole = 10 * reading**2
    return lines + ["test: all %d steps passed in %d min %d s" % ((len(steps),) + divmod(whole, 60))]


ALL_STEPS = [("install-deps", "ran install-deps test"), ("lint", "ran lint ")] + [
    (preset, "ran cmake --workflow --preset %s" % preset) for preset in TOGETHER
]


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.tree = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tree)
        self.addCleanup(self.end_hung)  # after a row that failed with them running
        os.makedirs(os.path.join(self.tree, "tools"))
        os.makedirs(os.path.join(self.tree, "bin"))
        shutil.copy2(os.path.join(ROOT, "tools", "test"), os.path.join(self.tree, "tools", "test"))
        for path, text in (
            ("tools/install-deps", STEP % ("install-deps", "install-deps")),
            ("tools/lint", STEP % ("lint", "lint")),
            ("bin/cmake", CMAKE),
            ("bin/compiler", "#!/bin/sh\n"),
            ("bin/date", CLOCK),
        ):
            with open(os.path.join(self.tree, path), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.tree, path), 0o755)
        self.env = dict(
            os.environ,
            PATH=os.path.join(self.tree, "bin") + os.pathsep + os.environ["PATH"],
            CLOCK_FILE=os.path.join(self.tree, "clock"),
            STEWMGR_SIGN_PASSWORD=SECRET,
            TMPDIR=os.path.join(self.tree, "tmp"),
        )
        os.makedirs(self.env["TMPDIR"])
        self.env.pop("FAIL_PRESET", None)
        self.env.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)  # tools/test, running this, exports it

    def run_test(self, *before, **env):
        return subprocess.run(
            [*before, os.path.join(self.tree, "tools", "test")],
            env=dict(self.env, **env),
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
        )

    def test_lines(self):
        """A line as each step starts and one as it ends with its time, and
        the whole run's; the first failing step ends the run, saying so,
        with the step's status."""
        log = os.path.join(self.tree, "skip.log")
        with open(log, "w", newline="") as f:
            f.write(SKIP_LOG)
        rows = [
            ("every step passes", None, 0, ALL_STEPS, None),
            ("the lint fails", "lint", 3, ALL_STEPS[:2], None),
            ("the asan preset fails, the others still running", "asan", 3, ALL_STEPS, None),
            ("the windows preset fails, the others still running", "windows", 3, ALL_STEPS, None),
            ("release-tests' preset fails, the others still running", "release-tests", 3, ALL_STEPS, None),
            ("the windows preset's tests skip rows: each named after it, with its reason", None, 0, ALL_STEPS, SKIPPED),
        ]
        for label, fail, status, steps, skipped in rows:
            with self.subTest(label):
                self.fresh_run()
                env = dict(
                    {"FAIL_PRESET": fail} if fail else {},
                    **({"SKIP_PRESET": "windows", "SKIP_LOG": log} if skipped else {})
                )
                if fail in TOGETHER:
                    env["HANG_PRESETS"] = " ".join(name for name in TOGETHER if name != fail)
                done = self.run_test(**env)
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                self.assertEqual(done.stdout.splitlines(), expected_lines(steps, fail, skipped))
                self.assertEqual(done.stderr, "")
                if fail in TOGETHER:
                    self.assertEqual(self.still_running(*env["HANG_PRESETS"].split()), [], "a workflow was not ended")
                for preset in [name for name, _ in steps if name in TOGETHER]:
                    with open(self.env["CLOCK_FILE"] + "." + preset + ".ignored") as f:
                        ignored = int(f.read().split()[1], 16)
                    for number in (signal.SIGINT, signal.SIGQUIT):
                        self.assertFalse(ignored & 1 << (number - 1), "%s's programs ignore %s" % (preset, number.name))
                self.assertEqual(os.listdir(self.env["TMPDIR"]), [], "tools/test left its logs")

    def fresh_run(self):
        for name in os.listdir(self.tree):
            if name.startswith("clock"):
                os.remove(os.path.join(self.tree, name))
        shutil.rmtree(os.path.join(self.tree, "build"), ignore_errors=True)
        shutil.rmtree(self.env["TMPDIR"])  # what a row before that failed left
        os.makedirs(self.env["TMPDIR"])

    def still_running(self, *presets):
        """The presets whose hung stand-in (its process id in its file)
        still runs, each ended with its session's group, which only it and
        its sleep are in (or, if the group is this test's own, as a
        tools/test that does not give it a session would leave it, alone)."""
        running = []
        for preset in presets:
            with open(self.env["CLOCK_FILE"] + "." + preset) as f:
                pid = int(f.read())
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as f:
                    if os.path.join(self.tree, "bin", "cmake").encode() in f.read():
                        running.append(preset)
                        if os.getpgid(pid) == os.getpgrp():
                            os.kill(pid, signal.SIGKILL)
                        else:
                            os.killpg(os.getpgid(pid), signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass
        return running

    def end_hung(self):
        self.still_running(*[p for p in TOGETHER if os.path.exists(self.env["CLOCK_FILE"] + "." + p)])

    def start_all_hung(self):
        """tools/test, once every workflow's stand-in has started and hangs."""
        self.fresh_run()
        run = subprocess.Popen(
            [os.path.join(self.tree, "tools", "test")],
            env=dict(self.env, HANG_PRESETS=" ".join(TOGETHER)),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.addCleanup(run.wait)
        self.addCleanup(run.kill)  # nothing, once it has been waited for
        hung = [self.env["CLOCK_FILE"] + "." + preset for preset in TOGETHER]
        while not all(os.path.exists(name) and os.path.getsize(name) for name in hung):
            self.assertIsNone(run.poll(), "tools/test ended before the workflows started")
            time.sleep(0.05)
        return run

    def test_interrupted_while_together(self):
        """A SIGHUP, SIGINT, SIGQUIT or SIGTERM of the run while the workflows run
        ends them, whose sessions are their own, and the run, exit 130."""
        for signal_name in ("SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM"):
            with self.subTest(signal_name):
                run = self.start_all_hung()
                run.send_signal(getattr(signal, signal_name))
                run.wait(timeout=60)
                left = self.still_running(*TOGETHER)
                out, err = run.communicate(timeout=60)
                self.assertEqual(run.returncode, 130, out + err)
                self.assertEqual(left, [], "a workflow was not ended")
                self.assertEqual(os.listdir(self.env["TMPDIR"]), [], "tools/test left its logs")

    def test_build_parallel_level(self):
        """Each workflow's builds use every CPU this run may use, unless
        CMAKE_BUILD_PARALLEL_LEVEL says otherwise."""
        for label, given, expected in (
            ("unset: every CPU", None, str(len(os.sched_getaffinity(0)))),
            ("given: kept", "3", "3"),
        ):
            with self.subTest(label):
                self.fresh_run()
                done = self.run_test(**({} if given is None else {"CMAKE_BUILD_PARALLEL_LEVEL": given}))
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                for preset in TOGETHER:
                    with open(self.env["CLOCK_FILE"] + "." + preset + ".parallel") as f:
                        self.assertEqual(f.read().strip(), expected, preset)

    def test_lane_ended_without_its_status(self):
        """A workflow whose session's group is killed whole (its shell too,
        as the OOM killer or a test's kill(0) would), so that it never says
        its status: the run still ends, non-zero, naming it, and ends the
        others."""
        run = self.start_all_hung()
        with open(self.env["CLOCK_FILE"] + ".windows") as f:
            group = os.getpgid(int(f.read()))
        self.assertNotEqual(group, os.getpgrp(), "the workflow has no session of its own")
        os.killpg(group, signal.SIGKILL)
        try:
            out, err = run.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            self.fail("tools/test still waits for a workflow that has gone")
        self.assertNotEqual(run.returncode, 0, out + err)
        self.assertIn("test: windows failed (exit 137) after ", out)
        self.assertIn(", without saying how its workflow ended", out)
        self.assertEqual(self.still_running(*[p for p in TOGETHER if p != "windows"]), [], "a workflow was not ended")

    def test_unusable_tmpdir(self):
        """A TMPDIR it cannot make files in, or one holding a quote: one line
        naming it, exit 2, before any step (as root too: a file is no
        folder for anyone)."""
        a_file = os.path.join(self.tree, "a file")
        with open(a_file, "w"):
            pass
        quoted = os.path.join(self.tree, 'a "quoted" folder')
        os.makedirs(quoted)
        rows = [
            ("missing", os.path.join(self.tree, "missing"), "is not a folder this user can make files in"),
            ("a file", a_file, "is not a folder this user can make files in"),
            ("a quote in its path", quoted, "holds a quote: set it to a folder without one"),
        ]
        for label, tmpdir, said in rows:
            with self.subTest(label):
                done = self.run_test(TMPDIR=tmpdir)
                self.assertEqual(
                    (done.returncode, done.stdout, done.stderr), (2, "", "test: TMPDIR (%s) %s\n" % (tmpdir, said))
                )

    def test_password_reaches_no_step(self):
        """The password exported in the shell reaches tools/test's own shell
        (its exec) and no program it starts: not install-deps, the lint,
        cmake or the compiler cmake runs."""
        programs.require("tools/test's check", *programs.TOOLS_TEST_CHECK)
        trace = os.path.join(self.tree, "trace")
        done = self.run_test("strace", "-f", "-qq", "-e", "trace=execve", "-v", "-s", "100000", "-o", trace)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        with open(trace) as f:
            execs = [line for line in f if 'execve("' in line]
        started = [os.path.basename(re.search(r'execve\("([^"]*)"', line).group(1)) for line in execs]
        for program in ("install-deps", "lint", "cmake", "compiler"):
            self.assertIn(program, started, "strace saw no %s: not tools/test's trace" % program)
        self.assertIn(SECRET, execs[0], "the trace does not begin with tools/test's own exec")
        got = [program for program, line in zip(started[1:], execs[1:]) if SECRET in line]
        self.assertEqual(got, [], "the password reached these programs")


class Presets(unittest.TestCase):
    def test_no_preset_prints_an_environment(self):
        """No configure preset prints variables of the environment (each
        configure said them, a password variable among them)."""
        listed = subprocess.run(
            ["cmake", "--list-presets"], cwd=ROOT, capture_output=True, text=True, timeout=60, check=True
        )
        presets = re.findall(r'^  "([^"]+)"', listed.stdout, re.M)
        self.assertIn("native", presets, listed.stdout)
        for preset in presets:
            with self.subTest(preset):
                shown = subprocess.run(
                    ["cmake", "--preset", preset, "-N"],
                    cwd=ROOT,
                    capture_output=True,
                    text=True,
                    timeout=60,
                    check=False,
                )
                self.assertIn("Preset CMake variables:", shown.stdout, shown.stderr)
                self.assertNotIn("Preset environment variables", shown.stdout + shown.stderr)


if __name__ == "__main__":
    unittest.main()
