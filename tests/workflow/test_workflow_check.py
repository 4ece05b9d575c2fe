"""stewtools.workflow_check: each rule fails a workflow that breaks it, and
only that rule; the repository's own workflows pass every rule, and the
release publishes only after every other job of its workflow."""
import copy
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

import yaml

from stewtools import workflow_check

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
WORKFLOWS = os.path.join(ROOT, ".github", "workflows")

# The shape of a release: the tests called from their own workflow, built
# with a secret, attested, drafted, checked and published, each job
# holding what it needs and no more, within its own time limit, and
# waiting for those it needs.
GOOD_TEXT = """
name: Release
on:
  push:
    tags: ["v*"]
permissions:
  contents: read
jobs:
  tests:
    uses: ./.github/workflows/tests.yml
  test:
    runs-on: ubuntu-latest
    timeout-minutes: 90
    steps:
      - uses: actions/checkout@v5
      - run: tools/test
  release:
    runs-on: ubuntu-latest
    environment: release
    permissions:
      contents: read
    timeout-minutes: 60
    steps:
      - uses: actions/checkout@v5
        with:
          persist-credentials: false
      - name: Signed
        env:
          KEY: ${{ secrets.SIGN_KEY }}
          PASSWORD: ${{ secrets['SIGN_PASSWORD'] }}
        run: tools/release
      - uses: actions/upload-artifact@v6
  attest:
    needs: release
    runs-on: ubuntu-latest
    permissions:
      id-token: write
      attestations: write
    timeout-minutes: 10
    steps:
      - uses: actions/download-artifact@v7
      - uses: actions/attest@v4
        with:
          subject-path: package/*
  draft:
    needs: attest
    runs-on: ubuntu-latest
    permissions:
      contents: write
    timeout-minutes: 10
    steps:
      - uses: actions/download-artifact@v7
      - run: gh release create "$GITHUB_REF_NAME" --draft package/*
  check:
    needs: [draft]
    runs-on: windows-2025
    permissions:
      contents: read
      attestations: read
    timeout-minutes: 20
    steps:
      - uses: actions/download-artifact@v7
      - run: gh attestation verify package.zip --repo "$GITHUB_REPOSITORY"
  publish:
    needs: [check, test, tests]
    runs-on: ubuntu-latest
    permissions:
      contents: write
    timeout-minutes: 10
    steps:
      - run: gh release edit "$GITHUB_REF_NAME" --draft=false
"""
GOOD = yaml.load(GOOD_TEXT, Loader=workflow_check.Loader)


def line_of(job, start=None, text=GOOD_TEXT):
    """The number of the line of a job's id in a workflow's text, or with
    start, of the first line after it that starts so (blanks and "- "
    aside)."""
    lines = text.split("\n")
    number = lines.index("  %s:" % job)
    if start is not None:
        number = next(n for n in range(number + 1, len(lines)) if lines[n].strip(" -").startswith(start))
    return number + 1


def planted(change):
    workflow = copy.deepcopy(GOOD)
    change(workflow)
    return workflow


def job(name, key, value):
    return lambda workflow: workflow["jobs"][name].__setitem__(key, value)


def step(name, index, key, value):
    return lambda workflow: workflow["jobs"][name]["steps"][index].__setitem__(key, value)


def top(key, value):
    return lambda workflow: workflow.__setitem__(key, value)


def without(name, permission):
    return lambda workflow: workflow["jobs"][name]["permissions"].pop(permission)


def every_job_its_own(workflow):
    for name in ("tests", "test"):
        workflow["jobs"][name]["permissions"] = {"contents": "read"}


# (what is planted, the change, the one rule that must fail)
CASES = [
    ("a secret in a second step", step("release", 2, "env", {"KEY": "${{ secrets.SIGN_KEY }}"}), "secret-steps"),
    (
        "a secret in a second step, in other letters",
        step("release", 2, "env", {"KEY": "${{ Secrets.sign_key }}"}),
        "secret-steps",
    ),
    ("every secret in a second step", step("release", 2, "env", {"ALL": "${{ toJSON(secrets) }}"}), "secret-steps"),
    (
        "a secret by a computed name",
        step("release", 2, "env", {"K": "${{ secrets[format('SIGN_{0}', 'KEY')] }}"}),
        "secret-steps",
    ),
    (
        "a secret handed on through GITHUB_ENV",
        step("release", 1, "run", 'echo "KEY=$KEY" >> "$GITHUB_ENV"'),
        "secret-steps",
    ),
    (
        "a secret in a step of another job",
        step("publish", 0, "env", {"P": "${{ secrets.SIGN_PASSWORD }}"}),
        "secret-steps",
    ),
    ("a secret in a job's env", job("release", "env", {"KEY": "${{ secrets.OTHER }}"}), "secret-steps"),
    ("a secret in the workflow's env", top("env", {"KEY": "${{ secrets.OTHER }}"}), "secret-steps"),
    (
        "a secret in a container's credentials",
        job("release", "container", {"image": "debian:12", "credentials": {"password": "${{ secrets.REGISTRY }}"}}),
        "secret-steps",
    ),
    ("secrets: inherit", job("tests", "secrets", "inherit"), "secret-steps"),
    (
        "a secret spelled into a script",
        step("release", 1, "run", 'echo "${{ secrets.SIGN_KEY }}" > key.pem'),
        "secret-in-script",
    ),
    (
        "a secret spelled into github-script's script",
        lambda w: w["jobs"]["release"]["steps"].__setitem__(
            1, {"uses": "actions/github-script@v8", "with": {"script": "core.info('${{ secrets.SIGN_KEY }}')"}}
        ),
        "secret-in-script",
    ),
    ("no permissions for the workflow", lambda w: (every_job_its_own(w), w.pop("permissions")), "workflow-permissions"),
    (
        "contents: write for the workflow",
        lambda w: (every_job_its_own(w), top("permissions", {"contents": "write"})(w)),
        "workflow-permissions",
    ),
    (
        "write-all for the workflow",
        lambda w: (every_job_its_own(w), top("permissions", "write-all")(w)),
        "workflow-permissions",
    ),
    ("contents: write in the build job", job("release", "permissions", {"contents": "write"}), "more-than-needed"),
    (
        "id-token: write in the Windows check",
        job("check", "permissions", {"contents": "read", "attestations": "read", "id-token": "write"}),
        "more-than-needed",
    ),
    (
        "id-token: write for a look-alike of attest",
        lambda w: (
            job(
                "check",
                "permissions",
                {"contents": "read", "attestations": "read", "id-token": "write", "artifact-metadata": "write"},
            )(w),
            w["jobs"]["check"]["steps"].append({"uses": "notactions/attest@v1"}),
        ),
        "more-than-needed",
    ),
    (
        "attestations: write where nothing attests",
        job("publish", "permissions", {"contents": "write", "attestations": "write"}),
        "more-than-needed",
    ),
    ("write-all for the check", job("check", "permissions", "write-all"), "more-than-needed"),
    ("read-all for the build", job("release", "permissions", "read-all"), "more-than-needed"),
    ("attest without id-token", without("attest", "id-token"), "less-than-needed"),
    (
        "artifact-metadata: write in attest, whose files are no registry's subject",
        job("attest", "permissions", {"id-token": "write", "attestations": "write", "artifact-metadata": "write"}),
        "more-than-needed",
    ),
    ("a draft with contents: read", job("draft", "permissions", {"contents": "read"}), "less-than-needed"),
    (
        "a draft with contents: read and a checkout after it",
        lambda w: (
            job("draft", "permissions", {"contents": "read"})(w),
            w["jobs"]["draft"]["steps"].append({"uses": "actions/checkout@v5"}),
        ),
        "less-than-needed",
    ),
    (
        "an upload to the draft with contents: read",
        lambda w: (
            job("draft", "permissions", {"contents": "read"})(w),
            step("draft", 1, "run", 'gh release upload "$GITHUB_REF_NAME" package/*')(w),
        ),
        "less-than-needed",
    ),
    (
        "the draft downloaded with contents: read",
        step("check", 0, "run", 'gh release download "$GITHUB_REF_NAME" --pattern "*.zip"'),
        "less-than-needed",
    ),
    (
        "attest-build-provenance without id-token",
        lambda w: (
            step("attest", 1, "uses", "actions/attest-build-provenance@v3")(w),
            without("attest", "id-token")(w),
        ),
        "less-than-needed",
    ),
    ("attesting on the workflow's permissions", lambda w: w["jobs"]["attest"].pop("permissions"), "less-than-needed"),
    ("verifying without attestations: read", without("check", "attestations"), "less-than-needed"),
    (
        "verifying after && without attestations: read",
        lambda w: (
            without("check", "attestations")(w),
            step("check", 1, "run", "cd package && gh attestation verify a.zip")(w),
        ),
        "less-than-needed",
    ),
    (
        "a draft made in $( ) with contents: read",
        lambda w: (
            job("draft", "permissions", {"contents": "read"})(w),
            step("draft", 1, "run", 'url=$(gh release create "$GITHUB_REF_NAME" --draft package/*)')(w),
        ),
        "less-than-needed",
    ),
    (
        "contents: write for a release command that is only named in a text",
        lambda w: (
            job("check", "permissions", {"contents": "write", "attestations": "read"})(w),
            w["jobs"]["check"]["steps"].append({"run": "echo 'then `gh release create` publishes it'"}),
        ),
        "more-than-needed",
    ),
    (
        "the signing job's checkout keeping its credentials",
        lambda w: w["jobs"]["release"]["steps"][0].pop("with"),
        "persist-credentials",
    ),
    (
        "the signing job's checkout with persist-credentials: true",
        step("release", 0, "with", {"persist-credentials": True}),
        "persist-credentials",
    ),
    (
        "persist-credentials computed at run time",
        step("release", 0, "with", {"persist-credentials": "${{ github.ref_type != 'tag' }}"}),
        "persist-credentials",
    ),
    (
        "a second checkout in the signing job, keeping its credentials",
        lambda w: w["jobs"]["release"]["steps"].append({"uses": "actions/checkout@v5", "with": {"path": "other"}}),
        "persist-credentials",
    ),
    (
        "a checkout keeping its credentials where a job's env holds a secret",
        lambda w: (
            w["jobs"]["draft"]["steps"].insert(0, {"name": "Token", "uses": "actions/checkout@v5"}),
            job("draft", "env", {"T": "${{ secrets.OTHER }}"})(w),
        ),
        {"persist-credentials", "secret-steps"},
    ),
    (
        "a checkout keeping its credentials where a step takes every secret",
        lambda w: w["jobs"]["test"]["steps"].append({"env": {"ALL": "${{ toJSON(secrets) }}"}, "run": "true"}),
        {"persist-credentials", "secret-steps"},
    ),
    ("a job without a time limit", lambda w: w["jobs"]["attest"].pop("timeout-minutes"), "time-limit"),
    ("a time limit of 0", job("attest", "timeout-minutes", 0), "time-limit"),
    ("a time limit that is text", job("attest", "timeout-minutes", "10"), "time-limit"),
    ("a time limit that is true", job("attest", "timeout-minutes", True), "time-limit"),
    ("a job's if:", job("release", "if", "github.ref_type == 'tag'"), "plain-needs"),
    ("a job's if: of text around ${{ }}", job("publish", "if", "${{ github.ref_type }} == 'tag'"), "plain-needs"),
    ("an if: false", job("check", "if", False), "plain-needs"),
    ("a step's if:", step("check", 1, "if", "github.ref_type == 'tag'"), "plain-needs"),
    ("a call's if:", job("tests", "if", "github.event_name == 'push'"), "plain-needs"),
    ("a job that goes on when it fails", job("test", "continue-on-error", True), "plain-needs"),
    (
        "a job that goes on when it fails, computed",
        job("test", "continue-on-error", "${{ matrix.experimental }}"),
        "plain-needs",
    ),
    ("a step that goes on when it fails", step("check", 1, "continue-on-error", True), "plain-needs"),
    ("a need that names no job", job("publish", "needs", ["check", "test", "nothing"]), "plain-needs"),
    ("needs in a cycle", job("release", "needs", "publish"), "plain-needs"),
    (
        "a job that reads a job it does not need",
        job("check", "env", {"ZIP": "${{ needs.release.outputs.zip }}"}),
        "plain-needs",
    ),
    ("needs that is a number", job("publish", "needs", 5), "plain-needs"),
    ("needs that is a mapping", job("publish", "needs", {"check": 1, "test": 1}), "plain-needs"),
    ("needs that lists a number", job("publish", "needs", ["check", 5]), "plain-needs"),
]


def ancestors(workflow, name):
    """The ids of every job that a job needs, however far back."""
    found, left = set(), [name]
    while left:
        for need in workflow_check.needs_of(workflow["jobs"][left.pop()]):
            if need not in found:
                found.add(need)
                left.append(need)
    return found


class Rules(unittest.TestCase):
    def test_the_good_workflow_passes(self):
        self.assertEqual(workflow_check.check(GOOD), [])

    def test_each_fault_fails_its_rule_alone(self):
        for name, change, rules in CASES:
            with self.subTest(name):
                findings = workflow_check.check(planted(change))
                self.assertEqual(
                    {found for found, _, _ in findings}, rules if isinstance(rules, set) else {rules}, findings
                )

    def test_every_rule_has_a_case_of_its_own(self):
        self.assertEqual({rule for _, _, rule in CASES if isinstance(rule, str)}, set(workflow_check.RULES))

    def test_what_passes(self):
        for name, change in [
            ("a checkout keeping its credentials where no secret is", lambda w: None),
            ("persist-credentials as the text false", step("release", 0, "with", {"persist-credentials": "False"})),
            ("continue-on-error: false", step("check", 1, "continue-on-error", False)),
            ("a call without a time limit of its own", lambda w: None),
            ("needs in other letters", job("publish", "needs", ["Check", "TEST", "tests"])),
            ("a job that reads a job it needs", job("check", "env", {"ZIP": "${{ needs.Draft.outputs.zip }}"})),
        ]:
            with self.subTest(name):
                self.assertEqual(workflow_check.check(planted(change)), [])

    def test_a_finding_names_the_places(self):
        # the line: of the key the finding is about where the workflow has
        # it, else of its step or job
        for change, expected in [
            (
                step("release", 2, "env", {"KEY": "${{ secrets.SIGN_KEY }}"}),
                (
                    "secret-steps",
                    line_of("release", "uses: actions/upload-artifact"),
                    'secrets.SIGN_KEY is referenced in 2 places: job "release", step 2 ("Signed"); job "release", '
                    "step 3",
                ),
            ),
            (
                lambda w: w["jobs"]["release"]["steps"][0].pop("with"),
                (
                    "persist-credentials",
                    line_of("release", "uses: actions/checkout"),
                    "job \"release\", step 1 checks out keeping the job's token in .git/config, beside the job's "
                    "secrets: give it persist-credentials: false",
                ),
            ),
            (
                step("check", 1, "if", "github.ref_type == 'tag'"),
                (
                    "plain-needs",
                    line_of("check", "run: gh attestation verify"),
                    'job "check", step 2 has an if: ("github.ref_type == \'tag\'"): every job and step of a workflow '
                    "runs on each of its events, and one for another event belongs in that event's workflow",
                ),
            ),
            (
                job("release", "needs", "publish"),
                (
                    "plain-needs",
                    line_of("attest", "needs:"),
                    'the needs of "release" -> "publish" -> "check" -> "draft" -> "attest" -> "release" form a cycle',
                ),
            ),
            (
                lambda w: (every_job_its_own(w), top("permissions", {"contents": "write"})(w)),
                (
                    "workflow-permissions",
                    GOOD_TEXT.split("\n").index("permissions:") + 1,
                    "the workflow grants contents: write to every job without permissions of its own",
                ),
            ),
            (
                job("check", "permissions", {"contents": "write", "attestations": "read"}),
                (
                    "more-than-needed",
                    line_of("check", "permissions:"),
                    'job "check" holds contents: write, more than its steps need (none)',
                ),
            ),
            (
                lambda w: w["jobs"]["attest"].pop("timeout-minutes"),
                (
                    "time-limit",
                    line_of("attest"),
                    'job "attest" has no time limit of its own (timeout-minutes None): the runner gives it 6 hours',
                ),
            ),
        ]:
            with self.subTest(expected[0]):
                self.assertEqual(workflow_check.check(planted(change)), [expected])

    def test_not_a_workflow(self):
        for text in [
            "[]",
            "jobs: []",
            "jobs: {a: 1}",
            "permissions: none\njobs: {a: {steps: []}}",
            "permissions: {contents: admin}\njobs: {}",
            "permissions: {content: read}\njobs: {}",
            "jobs: {1: {steps: []}}",
            "jobs: {a: {steps: 5}}",
            "jobs: {a: {steps: [5]}}",
            "permissions: {contents: [write]}\njobs: {}",
        ]:
            with self.subTest(text), self.assertRaises(ValueError):
                workflow_check.check(yaml.safe_load(text))


class Loader(unittest.TestCase):
    def test_on_is_a_key_as_github_reads_it(self):
        workflow = yaml.load("on: push\nx: [yes, no, off, true, False]\n", Loader=workflow_check.Loader)
        self.assertEqual(workflow, {"on": "push", "x": ["yes", "no", "off", True, False]})


class Repository(unittest.TestCase):
    def load(self, name):
        return workflow_check.load(os.path.join(WORKFLOWS, name))

    def run_check(self, *paths):
        return subprocess.run(
            [sys.executable, "-m", "stewtools.workflow_check", *paths], capture_output=True, text=True, check=False
        )

    def test_the_repository_workflows_pass(self):
        names = sorted(os.listdir(WORKFLOWS))
        self.assertEqual(names, ["ci.yml", "release.yml", "tests.yml"])
        result = self.run_check(*[os.path.join(WORKFLOWS, name) for name in names])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_a_push_and_a_pull_request_of_one_branch_run_in_groups_of_their_own(self):
        # else each run of the two cancels the other, and the merge commit
        # may go untested
        group = self.load("ci.yml")["concurrency"]["group"]
        self.assertIn("github.event_name", group)
        # and two pull requests from one branch into two base branches run
        # in two
        self.assertIn("github.event.pull_request.number", group)

    def test_no_checkout_keeps_the_token(self):
        # no step after a checkout needs the job's token in .git/config,
        # in a job with secrets or without
        for name in ("ci.yml", "release.yml", "tests.yml"):
            for job_name, job_body in self.load(name)["jobs"].items():
                for index, found in enumerate(job_body.get("steps", [])):
                    if str(found.get("uses", "")).startswith("actions/checkout@"):
                        with self.subTest(workflow=name, job=job_name, step=index + 1):
                            self.assertIs((found.get("with") or {}).get("persist-credentials"), False)

    def test_pushes_and_tags_run_the_same_tests(self):
        # release.yml runs only on a tag: a call that names no workflow
        # would first fail there
        self.assertEqual(self.load("tests.yml")["on"], {"workflow_call": None})
        for name in ("ci.yml", "release.yml"):
            with self.subTest(name):
                self.assertEqual(self.load(name)["jobs"]["tests"]["uses"], "./.github/workflows/tests.yml")
        self.assertEqual(self.load("ci.yml")["on"]["push"], {"branches": ["**"]})
        self.assertEqual(self.load("release.yml")["on"], {"push": {"tags": ["v*"]}})

    def test_the_test_job_gets_what_its_rows_need(self):
        # The runner starts a job's container with Docker's defaults, where
        # the e2e rows fail: every Wine program runs with address
        # randomization off, a personality that the default seccomp profile
        # refuses; e2e_orphan's "a process of its path of another user"
        # reads another user's /proc/PID/exe, and test_fixed_layout (through
        # wine_programs) the personality of programs that are not the
        # test's children under Yama, both needing CAP_SYS_PTRACE.
        options = self.load("tests.yml")["jobs"]["test"]["container"]["options"]
        # Docker's --name value and --name=value alike
        words = [part for word in shlex.split(options) for part in (word.split("=", 1) if word[:2] == "--" else [word])]
        for option in (("--cap-add", "SYS_PTRACE"), ("--security-opt", "seccomp=unconfined")):
            self.assertIn(option, set(zip(words, words[1:])), options)

    def test_the_release_publishes_after_every_other_job(self):
        workflow = self.load("release.yml")
        self.assertEqual(ancestors(workflow, "publish"), set(workflow["jobs"]) - {"publish"})

    def test_the_release_publishes_the_tags_draft_as_it_was_checked(self):
        jobs = self.load("release.yml")["jobs"]
        runs = [str(step.get("run", "")) for step in jobs["draft"]["steps"]]
        created = [run for run in runs if "gh release create" in run]
        self.assertEqual(len(created), 1, runs)
        for option in ("--draft", "--verify-tag"):
            self.assertIn(option, created[0].split())
        runs = [str(step.get("run", "")) for step in jobs["publish"]["steps"]]
        published = [index for index, run in enumerate(runs) if "gh release edit" in run]
        compared = [index for index, run in enumerate(runs) if "diff -r package assets" in run.splitlines()]
        self.assertEqual(len(published), 1, runs)
        self.assertTrue(compared and max(compared) < published[0], "publish compares nothing before it publishes")
        self.assertIn("gh release download", runs[max(compared)])

    def check_text(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            f.write(text)
            f.flush()
            result = self.run_check(f.name)
        self.assertEqual((result.returncode, result.stderr), (1, ""))
        return result.stdout.replace(f.name, "FILE")

    def test_a_finding_is_a_line_with_its_line_and_exit_1(self):
        kept = "    environment: release\n    permissions:\n      contents: read\n"
        faulty = GOOD_TEXT.replace(kept, kept.replace("read", "write"))
        # a job put in above it: the finding's line moves with the job
        moved = faulty.replace(
            "jobs:\n",
            "jobs:\n  lint:\n    runs-on: ubuntu-latest\n    timeout-minutes: 5\n"
            "    steps:\n      - run: tools/lint\n",
        )
        for text in (faulty, moved):
            with self.subTest(moved=text is moved):
                self.assertEqual(
                    self.check_text(text),
                    'FILE:%d: more-than-needed: job "release" holds contents: '
                    "write, more than its steps need (read)\n" % line_of("release", "permissions:", text),
                )
        self.assertEqual(line_of("release", "permissions:", moved), line_of("release", "permissions:", faulty) + 5)

    def test_a_workflow_yaml_cannot_read_is_named_by_its_line(self):
        found = self.check_text("on: push\njobs:\n  a: [\n")
        self.assertRegex(found, r"^FILE:4: unreadable: ")


if __name__ == "__main__":
    unittest.main()
