"""The release job's own shell steps, taken from .github/workflows/release.yml
and run as the runner runs them (the script in a file, bash -e FILE, the
default shell of a Linux job) in a folder of their own: the step
that checks the tag and the version, and the one that signs with the
secrets (tools/release a stand-in that records what it was given); and
ci.yml's rehearsal of it, the same steps but for the tag and the secrets."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from stewtools import workflow_check

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WORKFLOWS = os.path.join(ROOT, ".github", "workflows")
WORKFLOW = os.path.join(WORKFLOWS, "release.yml")

# The stand-in for tools/release: what it was given, as JSON in $RECORD.
# It runs this interpreter by its path, as tools/release runs Debian's: a
# python3 found in PATH may be a shim whose programs see the secrets.
STAND_IN = (
    "#!"
    + sys.executable
    + """
import json, os, stat
def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)
record = {"env": dict(os.environ), "modes": {}, "texts": {}}
for name in ("STEWMGR_SIGN_CERT", "STEWMGR_SIGN_KEY"):
    path = os.environ[name]
    record["modes"][name] = [mode(path), mode(os.path.dirname(path))]
    with open(path) as f:
        record["texts"][name] = f.read()
with open(os.environ["RECORD"], "w") as f:
    json.dump(record, f)
raise SystemExit(int(os.environ.get("STATUS", "0")))
"""
)


def release_steps():
    return workflow_check.load(WORKFLOW)["jobs"]["release"]["steps"]


def signing_step():
    steps = [step for step in release_steps() if workflow_check.secret_names(step)]
    if len(steps) != 1:
        raise AssertionError("the release job has %d steps with secrets, not one" % len(steps))
    return steps[0]


def package_step():
    return next(step for step in release_steps() if step.get("id") == "package")


def version_step():
    return next(step for step in release_steps() if step.get("id") == "version")


class Steps(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="release-steps-")
        self.addCleanup(shutil.rmtree, self.work)
        self.temp = os.path.join(self.work, "runner-temp")
        self.checkout = os.path.join(self.work, "checkout")
        os.makedirs(self.temp)
        os.makedirs(os.path.join(self.checkout, "tools"))

    def command(self, step):
        """The step as the runner starts it: its script in a file, run by
        the shell the step names (bash -e {0} for none)."""
        shells = {None: ["bash", "-e"], "bash": ["bash", "--noprofile", "--norc", "-eo", "pipefail"]}
        self.assertIn(step.get("shell"), shells)
        script = os.path.join(self.work, "step.sh")
        with open(script, "w") as f:
            f.write(step["run"])
        return shells[step.get("shell")] + [script]

    def run_step(self, step, **env):
        environ = {"PATH": os.environ["PATH"], "RUNNER_TEMP": self.temp, **env}
        return subprocess.run(
            self.command(step), cwd=self.checkout, env=environ, capture_output=True, text=True, timeout=60, check=False
        )


class Shell(Steps):
    def test_a_step_runs_in_bash(self):
        # as the runner's does, whichever shell the step names: sh would
        # pass the steps of today and miss a bash-only line of tomorrow's
        for shell in (None, "bash"):
            with self.subTest(shell=shell):
                done = self.run_step({"run": ': "${BASH_VERSION:?not bash}"\n', **({"shell": shell} if shell else {})})
                self.assertEqual((done.returncode, done.stderr), (0, ""))


class Signing(Steps):
    SECRETS = {
        "SIGN_CERT": "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
        "SIGN_KEY": "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE\n-----END ENCRYPTED PRIVATE KEY-----",
        "STEWMGR_SIGN_PASSWORD": "pass word",
    }

    def setUp(self):
        super().setUp()
        release = os.path.join(self.checkout, "tools", "release")
        with open(release, "w") as f:
            f.write(STAND_IN)
        os.chmod(release, 0o755)
        self.record = os.path.join(self.work, "record.json")
        self.step = signing_step()

    def sign(self, status="0", **secrets):
        env = {name: value for name, value in self.step["env"].items() if "${{" not in str(value)}
        return self.run_step(self.step, RECORD=self.record, STATUS=status, **env, **secrets)

    def recorded(self):
        with open(self.record) as f:
            return json.load(f)

    def test_the_secrets_reach_tools_release_as_files_only_it_reads(self):
        result = self.sign(**self.SECRETS)
        self.assertEqual(result.returncode, 0, result.stderr)
        record = self.recorded()
        for name, secret in [("STEWMGR_SIGN_CERT", "SIGN_CERT"), ("STEWMGR_SIGN_KEY", "SIGN_KEY")]:
            with self.subTest(name):
                self.assertTrue(record["env"][name].startswith(self.temp + os.sep))
                self.assertEqual(record["modes"][name], [0o600, 0o700])
                self.assertEqual(record["texts"][name], self.SECRETS[secret] + "\n")
        self.assertNotIn("SIGN_CERT", record["env"])
        self.assertNotIn("SIGN_KEY", record["env"])
        self.assertEqual(record["env"]["STEWMGR_SIGN_PASSWORD"], "pass word")
        self.assertEqual(record["env"]["STEWMGR_SIGN_REQUIRED"], "1")
        self.assertEqual(os.listdir(self.temp), [])

    def test_no_other_program_of_the_step_gets_a_secret(self):
        trace = os.path.join(self.work, "trace")
        env = {name: value for name, value in self.step["env"].items() if "${{" not in str(value)}
        environ = {"PATH": os.environ["PATH"], "RUNNER_TEMP": self.temp, "RECORD": self.record, **env, **self.SECRETS}
        result = subprocess.run(
            ["strace", "-f", "-qq", "-e", "trace=execve", "-v", "-s", "100000", "-o", trace, *self.command(self.step)],
            cwd=self.checkout,
            env=environ,
            capture_output=True,
            text=True,
            timeout=60,
            check=False,
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(trace) as f:
            started = [line for line in f if "execve(" in line]
        # The step's own shell gets them from the runner; tools/release
        # (here its stand-in, through env and python3) is meant to.
        others = [
            line
            for line in started[1:]
            if "tools/release" not in line
            and "stewtools" not in line
            and not re.search(r'execve\("[^"]*/(env|python3[.0-9]*)"', line)
        ]
        self.assertTrue(any("mktemp" in line for line in others), started)
        for line in others:
            for name, secret in self.SECRETS.items():
                with self.subTest(name):
                    self.assertNotIn(secret.split("\n")[-1], line)  # strace writes a line feed as \n

    def test_a_failing_release_fails_the_step_and_leaves_no_key(self):
        result = self.sign(status="3", **self.SECRETS)
        self.assertEqual(result.returncode, 3)
        self.assertEqual(os.listdir(self.temp), [])

    def test_a_missing_secret_is_named_and_nothing_runs(self):
        for missing in ["SIGN_CERT", "SIGN_KEY"]:
            with self.subTest(missing):
                secrets = dict(self.SECRETS, **{missing: ""})
                result = self.sign(**secrets)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, "::error::the release environment has no secret STEWMGR_%s\n" % missing)
                self.assertFalse(os.path.exists(self.record))
                self.assertEqual(os.listdir(self.temp), [])

    def test_the_secrets_are_the_release_environments(self):
        self.assertEqual(signing_step()["env"]["SIGN_CERT"], "${{ secrets.STEWMGR_SIGN_CERT }}")
        self.assertEqual(signing_step()["env"]["SIGN_KEY"], "${{ secrets.STEWMGR_SIGN_KEY }}")
        self.assertEqual(workflow_check.load(WORKFLOW)["jobs"]["release"]["environment"], "release")


def jobs(name):
    return workflow_check.load(os.path.join(WORKFLOWS, name))["jobs"]


class Rehearsal(unittest.TestCase):
    """ci.yml's rehearsal is release.yml's release but for the tag, the
    secrets and the throwaway root: a step changed in one and not the other
    fails here."""

    def test_the_rehearsal_runs_the_release_jobs_own_steps(self):
        release, rehearsal = jobs("release.yml")["release"], jobs("ci.yml")["rehearsal"]
        ours, theirs = release["steps"], rehearsal["steps"]
        self.assertEqual(len(theirs), len(ours) + 1)
        differ = [(mine, other) for mine, other in zip(ours, theirs) if mine != other]
        self.assertEqual(len(differ), 2, differ)
        (version, rehearsed_version), (signing, rehearsing) = differ
        self.assertEqual((version["id"], rehearsed_version["id"]), ("version", "version"))
        # the same changelog check, but for the tag it has not
        self.assertEqual(
            rehearsed_version["run"],
            version["run"].replace(' --tag "$GITHUB_REF_NAME" \\\n    --repository "$GITHUB_REPOSITORY"', ""),
        )
        self.assertEqual(signing, signing_step())
        self.assertIn("tests/release/rehearse.py", rehearsing["run"])
        self.assertEqual(theirs[-1]["with"]["name"], "rehearsal-root")
        for key in ("runs-on", "container", "permissions", "timeout-minutes", "outputs"):
            with self.subTest(key):
                self.assertEqual(rehearsal[key], release[key])
        # tools/release's folders, where the rehearsal's checkout has them
        for key in ("PACKAGE", "FACTS"):
            with self.subTest(key):
                self.assertIn(key, release["env"])
        self.assertEqual(rehearsal["env"]["FACTS"], "build/workflow/rehearsal/checkout/" + release["env"]["FACTS"])
        self.assertEqual(release["env"]["FACTS"], "build/release/build/release.json")
        self.assertEqual(release["env"]["PACKAGE"], "build/release/package")
        for name in ("ci.yml", "tests.yml"):
            with self.subTest(name):
                self.assertEqual(workflow_check.secret_names(jobs(name)), set())

    def test_the_rehearsals_package_is_checked_as_the_drafts(self):
        release, rehearsal = jobs("release.yml")["release-windows"], jobs("ci.yml")["rehearsal-windows"]
        trusting = [step for step in rehearsal["steps"] if "rehearsal" in str(step)]
        attesting = [step for step in release["steps"] if "gh attestation verify" in str(step.get("run"))]
        self.assertEqual((len(trusting), len(attesting)), (2, 1), (trusting, attesting))
        self.assertEqual(
            [step for step in rehearsal["steps"] if step not in trusting],
            [step for step in release["steps"] if step not in attesting],
        )
        self.assertIn("certutil -addstore -f Root", trusting[1]["run"])
        for key in ("strategy", "runs-on", "timeout-minutes"):
            with self.subTest(key):
                self.assertEqual(rehearsal[key], release[key])
        self.assertEqual((rehearsal["env"]["ASSETS"], release["env"]["ASSETS"]), ("package", "release-assets"))
        # the package's name as tools/release wrote it, never spelled again
        self.assertEqual(
            (rehearsal["env"]["ZIP"], release["env"]["ZIP"]),
            ("${{ needs.rehearsal.outputs.zip }}", "${{ needs.release.outputs.zip }}"),
        )

    def test_windows_runs_exes_of_the_releases_debian(self):
        self.assertEqual(jobs("tests.yml")["exes"]["container"], jobs("release.yml")["release"]["container"])


class Version(Steps):
    CMAKELISTS = 'project(stewmgr\n    VERSION 2.3.4)\nset(STEWMGR_REPOSITORY "velorin/stewmgr")\n'
    CHANGELOG = "# Changelog\n\n## [2.3.4] - 2027-03-01\n\n- Fixed.\n\n[2.3.4]: ../../releases/tag/v2.3.4\n"

    def setUp(self):
        super().setUp()
        os.symlink(os.path.join(ROOT, "tools", "lib"), os.path.join(self.checkout, "tools", "lib"))
        for name, text in [("CMakeLists.txt", self.CMAKELISTS), ("CHANGELOG.md", self.CHANGELOG)]:
            with open(os.path.join(self.checkout, name), "w") as f:
                f.write(text)
        self.output = os.path.join(self.work, "github-output")
        open(self.output, "w").close()

    def check(self, tag, repository="velorin/stewmgr"):
        return self.run_step(
            version_step(), GITHUB_OUTPUT=self.output, GITHUB_REF_NAME=tag, GITHUB_REPOSITORY=repository
        )

    def outputs(self):
        with open(self.output) as f:
            return f.read()

    def test_the_version_is_the_jobs_output(self):
        result = self.check("v2.3.4")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.outputs(), "version=2.3.4\n")

    def test_a_wrong_tag_or_repository_fails_with_no_output(self):
        for tag, repository, message in [
            ("v2.3.5", "velorin/stewmgr", "the tag v2.3.5 is not v2.3.4"),
            ("v2.3.4", "someone/stewmgr", "made in someone/stewmgr"),
        ]:
            with self.subTest(tag=tag, repository=repository):
                result = self.check(tag, repository)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.outputs(), "")


class Package(Steps):
    """The step that takes the package's name from tools/release's
    release.json, checks that its folder holds that zip and its .sha256
    alone, and adds the download's checks to the notes."""

    ZIP = "stewmgr-2.3.4-dev.g0123456789ab-win64.zip"

    def setUp(self):
        super().setUp()
        os.makedirs(os.path.join(self.checkout, "release"))
        shutil.copy(os.path.join(ROOT, "release", "check_download.ps1"), os.path.join(self.checkout, "release"))
        os.makedirs(os.path.join(self.checkout, "build", "workflow"))
        self.notes = os.path.join(self.checkout, "build", "workflow", "release-notes.md")
        with open(self.notes, "w") as f:
            f.write("### Fixed\n\n- The changelog's section.\n")
        self.package = os.path.join(self.checkout, "build", "release", "package")
        os.makedirs(self.package)
        self.facts = os.path.join(self.checkout, "build", "release", "build", "release.json")
        os.makedirs(os.path.dirname(self.facts))
        self.output = os.path.join(self.work, "github-output")
        open(self.output, "w").close()

    def run_with(self, *names, facts=None):
        """The step, with release.json holding facts (by default naming
        ZIP; None: no release.json) and the folder holding names."""
        facts = {"version": "2.3.4", "package": self.ZIP} if facts is None else facts
        if facts != "missing":
            with open(self.facts, "w") as f:
                json.dump(facts, f)
        for name in names:
            open(os.path.join(self.package, name), "w").close()
        return self.run_step(
            package_step(),
            PACKAGE="build/release/package",
            FACTS="build/release/build/release.json",
            GITHUB_OUTPUT=self.output,
            GITHUB_REPOSITORY="velorin/stewmgr",
        )

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_the_name_is_release_jsons_and_the_notes_say_how_to_check_it(self):
        result = self.run_with(self.ZIP, self.ZIP + ".sha256")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        self.assertEqual(self.read(self.output), "zip=%s\n" % self.ZIP)
        notes = self.read(self.notes)
        self.assertTrue(
            notes.startswith("### Fixed\n\n- The changelog's section.\n\n## Checking the download\n"), notes
        )
        with open(os.path.join(ROOT, "release", "check_download.ps1")) as f:
            check = f.read().strip()
        for text in [
            "`sha256sum -c %s.sha256` prints `%s: OK`" % (self.ZIP, self.ZIP),
            '  $zip = "%s"\n  %s\n' % (self.ZIP, check),
            "`certutil -hashfile %s SHA256`" % self.ZIP,
            "Format-List Status, SignerCertificate, TimeStamperCertificate",
            "`gh attestation verify %s --repo velorin/stewmgr --signer-workflow "
            "velorin/stewmgr/.github/workflows/release.yml`" % self.ZIP,
        ]:
            with self.subTest(text):
                self.assertIn(text, notes)

    def test_a_folder_not_of_the_named_zip_and_its_sha256_fails_naming_what_it_holds(self):
        for names, listing in [
            ((), "nothing"),
            ((self.ZIP,), self.ZIP),
            ((self.ZIP + ".sha256",), self.ZIP + ".sha256"),
            (("a.zip", "a.zip.sha256", "b.zip", "b.zip.sha256"), "a.zip a.zip.sha256 b.zip b.zip.sha256"),
            ((self.ZIP, self.ZIP + ".sha256", "stray"), "%s %s.sha256 stray" % (self.ZIP, self.ZIP)),
            (("other.zip", self.ZIP + ".sha256"), "other.zip %s.sha256" % self.ZIP),
            (
                ("stewmgr-2.3.4-win64.zip", "stewmgr-2.3.4-win64.zip.sha256"),
                "stewmgr-2.3.4-win64.zip stewmgr-2.3.4-win64.zip.sha256",
            ),
        ]:
            with self.subTest(names):
                shutil.rmtree(self.package)
                os.makedirs(self.package)
                before = self.read(self.notes)
                result = self.run_with(*names)
                self.assertEqual(
                    (result.returncode, result.stdout),
                    (1, "::error::build/release/package holds %s, not %s and its .sha256\n" % (listing, self.ZIP)),
                )
                self.assertEqual((self.read(self.output), self.read(self.notes)), ("", before))

    def test_a_release_json_that_names_no_package_fails(self):
        for label, facts, said in [
            ("no release.json", "missing", "names no package"),
            ("no package in it", {"version": "2.3.4"}, "names no package"),
            ("an empty name", {"package": ""}, "holds %s %s.sha256, not  and" % (self.ZIP, self.ZIP)),
        ]:
            with self.subTest(label):
                if os.path.exists(self.facts):
                    os.remove(self.facts)
                before = self.read(self.notes)
                result = self.run_with(self.ZIP, self.ZIP + ".sha256", facts=facts)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(said, result.stdout)
                self.assertTrue(result.stdout.startswith("::error::"), result.stdout)
                self.assertEqual((self.read(self.output), self.read(self.notes)), ("", before))


if __name__ == "__main__":
    unittest.main()
