"""stewtools.workflow_check: each rule fails a workflow that breaks it, and
only that rule; its evaluator reads a job's if: as GitHub does; the
repository's own workflow passes every rule and publishes a tag only when
every job before publish succeeded."""
import copy
import os
import re
import subprocess
import sys
import tempfile
import unittest

import yaml

from stewtools import workflow_check

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# The shape of a release: built with a secret on a tag, rehearsed on
# anything else, attested, drafted, checked and published, each job
# holding what it needs and no more, and each job after one that an event
# skips saying when it runs.
GOOD = yaml.load("""
name: CI
on: push
permissions:
  contents: read
jobs:
  test:
    runs-on: ubuntu-latest
    steps:
      - uses: actions/checkout@v5
      - run: tools/test
  release:
    if: github.ref_type == 'tag' && startsWith(github.ref_name, 'v')
    runs-on: ubuntu-latest
    environment: release
    permissions:
      contents: read
    steps:
      - uses: actions/checkout@v5
      - name: Signed
        env:
          KEY: ${{ secrets.SIGN_KEY }}
          PASSWORD: ${{ secrets['SIGN_PASSWORD'] }}
        run: tools/release
      - uses: actions/upload-artifact@v6
  rehearsal:
    if: ${{ github.ref_type != 'tag' }}
    runs-on: ubuntu-latest
    permissions:
      contents: read
    steps:
      - uses: actions/checkout@v5
      - run: python3 tests/release/rehearse.py rehearsal
  attest:
    needs: release
    if: ${{ !cancelled() && needs.release.result == 'success' }}
    runs-on: ubuntu-latest
    permissions:
      id-token: write
      attestations: write
    steps:
      - uses: actions/download-artifact@v7
      - uses: actions/attest@v4
        with:
          subject-path: package/*
  draft:
    needs: attest
    if: ${{ !cancelled() && needs.attest.result == 'success' }}
    runs-on: ubuntu-latest
    permissions:
      contents: write
    steps:
      - uses: actions/download-artifact@v7
      - run: gh release create "$GITHUB_REF_NAME" --draft package/*
  check:
    needs: [draft, rehearsal]
    if: ${{ !cancelled() && (needs.draft.result == 'success' || needs.rehearsal.result == 'success') }}
    runs-on: windows-2025
    permissions:
      contents: read
      attestations: read
    steps:
      - uses: actions/download-artifact@v7
      - run: gh attestation verify package.zip --repo "$GITHUB_REPOSITORY"
  publish:
    needs: [check, test]
    if: >-
      ${{ !cancelled() && github.ref_type == 'tag' && needs.check.result == 'success'
      && needs.test.result == 'success' }}
    runs-on: ubuntu-latest
    permissions:
      contents: write
    steps:
      - run: gh release edit "$GITHUB_REF_NAME" --draft=false
""", Loader=workflow_check.Loader)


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
    workflow["jobs"]["test"]["permissions"] = {"contents": "read"}


# (what is planted, the change, the one rule that must fail)
CASES = [
    ("a secret in a second step", step("release", 2, "env", {"KEY": "${{ secrets.SIGN_KEY }}"}), "secret-steps"),
    ("a secret in a second step, in other letters", step("release", 2, "env", {"KEY": "${{ Secrets.sign_key }}"}),
     "secret-steps"),
    ("every secret in a second step", step("release", 2, "env", {"ALL": "${{ toJSON(secrets) }}"}), "secret-steps"),
    ("a secret by a computed name", step("release", 2, "env", {"K": "${{ secrets[format('SIGN_{0}', 'KEY')] }}"}),
     "secret-steps"),
    ("a secret handed on through GITHUB_ENV",
     step("release", 1, "run", 'echo "KEY=$KEY" >> "$GITHUB_ENV"'), "secret-steps"),
    ("a secret in a step of another job", step("publish", 0, "env", {"P": "${{ secrets.SIGN_PASSWORD }}"}),
     "secret-steps"),
    ("a secret in a job's env", job("release", "env", {"KEY": "${{ secrets.OTHER }}"}), "secret-steps"),
    ("a secret in the workflow's env", top("env", {"KEY": "${{ secrets.OTHER }}"}), "secret-steps"),
    ("a secret in a container's credentials",
     job("release", "container", {"image": "debian:12", "credentials": {"password": "${{ secrets.REGISTRY }}"}}),
     "secret-steps"),
    ("secrets: inherit", job("test", "secrets", "inherit"), "secret-steps"),
    ("a secret spelled into a script", step("release", 1, "run", 'echo "${{ secrets.SIGN_KEY }}" > key.pem'),
     "secret-in-script"),
    ("a secret spelled into github-script's script", lambda w: w["jobs"]["release"]["steps"].__setitem__(1, {
        "uses": "actions/github-script@v8", "with": {"script": "core.info('${{ secrets.SIGN_KEY }}')"}}),
     "secret-in-script"),
    ("no permissions for the workflow", lambda w: (every_job_its_own(w), w.pop("permissions")),
     "workflow-permissions"),
    ("contents: write for the workflow", lambda w: (every_job_its_own(w), top("permissions", {"contents": "write"})(w)),
     "workflow-permissions"),
    ("write-all for the workflow", lambda w: (every_job_its_own(w), top("permissions", "write-all")(w)),
     "workflow-permissions"),
    ("contents: write in the build job", job("release", "permissions", {"contents": "write"}), "more-than-needed"),
    ("id-token: write in the Windows check",
     job("check", "permissions", {"contents": "read", "attestations": "read", "id-token": "write"}),
     "more-than-needed"),
    ("id-token: write for a look-alike of attest", lambda w: (
        job("check", "permissions", {"contents": "read", "attestations": "read", "id-token": "write",
                                     "artifact-metadata": "write"})(w),
        w["jobs"]["check"]["steps"].append({"uses": "notactions/attest@v1"})), "more-than-needed"),
    ("attestations: write where nothing attests", job("publish", "permissions",
                                                      {"contents": "write", "attestations": "write"}),
     "more-than-needed"),
    ("write-all for the check", job("check", "permissions", "write-all"), "more-than-needed"),
    ("read-all for the build", job("release", "permissions", "read-all"), "more-than-needed"),
    ("attest without id-token", without("attest", "id-token"), "less-than-needed"),
    ("artifact-metadata: write in attest, whose files are no registry's subject",
     job("attest", "permissions", {"id-token": "write", "attestations": "write", "artifact-metadata": "write"}),
     "more-than-needed"),
    ("a draft with contents: read", job("draft", "permissions", {"contents": "read"}), "less-than-needed"),
    ("a draft with contents: read and a checkout after it",
     lambda w: (job("draft", "permissions", {"contents": "read"})(w),
                w["jobs"]["draft"]["steps"].append({"uses": "actions/checkout@v5"})), "less-than-needed"),
    ("an upload to the draft with contents: read",
     lambda w: (job("draft", "permissions", {"contents": "read"})(w),
                step("draft", 1, "run", 'gh release upload "$GITHUB_REF_NAME" package/*')(w)), "less-than-needed"),
    ("the draft downloaded with contents: read",
     step("check", 0, "run", 'gh release download "$GITHUB_REF_NAME" --pattern "*.zip"'), "less-than-needed"),
    ("attest-build-provenance without id-token",
     lambda w: (step("attest", 1, "uses", "actions/attest-build-provenance@v3")(w), without("attest", "id-token")(w)),
     "less-than-needed"),
    ("attesting on the workflow's permissions", lambda w: w["jobs"]["attest"].pop("permissions"), "less-than-needed"),
    ("verifying without attestations: read", without("check", "attestations"), "less-than-needed"),
    ("a context the evaluator does not read", job("release", "if", "github.ref == 'refs/tags/v1'"), "job-if"),
    ("a function the evaluator does not read", job("release", "if", "contains(fromJSON('[1]'), github.ref_name)"),
     "job-if"),
    ("text around ${{ }}, a string GitHub takes as true", job("release", "if", "${{ github.ref_type }} == 'tag'"),
     "job-if"),
    ("an expression cut short", job("release", "if", "github.ref_type == 'tag' &&"), "job-if"),
    ("an unclosed parenthesis", job("release", "if", "(github.ref_type == 'tag'"), "job-if"),
    ("the result of a job it does not need", job("publish", "if", "${{ !cancelled() && needs.draft.result == 'success'"
                                                 " && needs.check.result == 'success' && needs.test.result == 'success'"
                                                 " }}"), "job-if"),
    ("a need that names no job", job("publish", "needs", ["check", "test", "nothing"]), "job-if"),
    ("needs in a cycle", job("release", "needs", "publish"), "job-if"),
    ("needs that is a number", job("publish", "needs", 5), "job-if"),
    ("needs that is a mapping", job("publish", "needs", {"check": 1, "test": 1}), "job-if"),
    ("publish on a tag condition alone, without a status function",
     job("publish", "if", "github.ref_type == 'tag' && startsWith(github.ref_name, 'v')"), "skipped-needs"),
    ("publish without a condition", lambda w: w["jobs"]["publish"].pop("if"), "skipped-needs"),
    ("publish without the test job's result", job("publish", "if", "${{ !cancelled() && github.ref_type == 'tag' && "
                                                  "needs.check.result == 'success' }}"), "skipped-needs"),
    ("publish with !cancelled() after the results", job("publish", "if", "needs.check.result == 'success' && "
                                                        "needs.test.result == 'success' && !cancelled()"),
     "skipped-needs"),
    ("publish with !cancelled() or the results", job("publish", "if", "!cancelled() || needs.check.result == "
                                                     "'success' && needs.test.result == 'success'"), "skipped-needs"),
    ("publish with success() in place of !cancelled()", job("publish", "if", "success() && needs.check.result == "
                                                            "'success' && needs.test.result == 'success'"),
     "skipped-needs"),
    ("the check's either-or without !cancelled()",
     job("check", "if", "needs.draft.result == 'success' || needs.rehearsal.result == 'success'"), "skipped-needs"),
    ("attest without a condition", lambda w: w["jobs"]["attest"].pop("if"), "skipped-needs"),
]

# Conditions for publish that say when it runs in other words.
FORMS_THAT_PASS = [
    "${{ always() && github.ref_type == 'tag' && needs.check.result == 'success' && needs.test.result == 'success' }}",
    "!cancelled() && github.ref_type == 'tag' && needs.check.result == 'success' && needs.test.result == 'success'",
    "${{ (!cancelled()) && needs['check'].result == 'success' && needs.TEST.result == 'success' }}",
]

# (expression, event, its value): GitHub compares strings in any letters,
# && binds before ||, && and || give one of their operands, and values of
# two types are compared as numbers.
BRANCH, TAG, PULL_REQUEST = (github for _, github in workflow_check.EVENTS)
EXPRESSIONS = [
    ("startsWith(github.ref_name, 'V')", TAG, True),
    ("startsWith(github.ref_name, 'v')", BRANCH, False),
    ("github.event_name == 'PULL_REQUEST'", PULL_REQUEST, True),
    ("github.ref_type != 'tag'", PULL_REQUEST, True),
    ("endsWith(github.ref_name, '/merge')", PULL_REQUEST, True),
    ("contains(github.ref_name, '.2.')", TAG, True),
    ("github['REF_TYPE'] == 'tag'", TAG, True),
    ("github.ref_name || 'none'", BRANCH, "main"),
    ("'' && github.ref_name", BRANCH, ""),
    ("!(github.ref_type == 'tag') && true", TAG, False),
    ("true || true && false", BRANCH, True),
    ("(true || true) && false", BRANCH, False),
    ("1 == '1'", BRANCH, True),
    ("'0x10' == 16", BRANCH, True),
    ("null == 0", BRANCH, True),
    ("'abc' == 0", BRANCH, False),
    ("'abc' != 0", BRANCH, True),
    ("2 > 10", BRANCH, False),
    ("'b' > 'A'", BRANCH, True),
    ("'it''s' == 'IT''S'", BRANCH, True),
]


# (what, jobs as {id: (needs, if: or None)}, the event, the jobs that
# fail, each job's result: "success", "failure", "skipped" or None when
# the check cannot tell)
OUTCOMES = [
    ("an if: without a status function after a skipped job: skipped",
     {"tag": ([], "github.ref_type == 'tag'"), "push": (["tag"], "github.event_name == 'push'")}, BRANCH, (),
     {"tag": "skipped", "push": "skipped"}),
    ("a job skipped two jobs back: the one with no if: after always() skipped",
     {"tag": ([], "github.ref_type == 'tag'"), "always": (["tag"], "always()"), "after": (["always"], None)}, BRANCH,
     (), {"tag": "skipped", "always": "success", "after": "skipped"}),
    ("failure() after a job that failed: it runs",
     {"build": ([], None), "report": (["build"], "failure()")}, BRANCH, ("build",),
     {"build": "failure", "report": "success"}),
    ("if: false, a YAML boolean: skipped", {"never": ([], False)}, BRANCH, (), {"never": "skipped"}),
    ("a job after one whose if: the check cannot evaluate: not known either",
     {"odd": ([], "github.ref == 'refs/tags/v1'"), "after": (["odd"], "always()")}, TAG, (),
     {"odd": None, "after": None}),
]


class Rules(unittest.TestCase):
    def test_the_good_workflow_passes(self):
        self.assertEqual(workflow_check.check(GOOD), [])

    def test_each_fault_fails_its_rule_alone(self):
        for name, change, rule in CASES:
            with self.subTest(name):
                findings = workflow_check.check(planted(change))
                self.assertEqual({found for found, _ in findings}, {rule}, findings)

    def test_every_rule_has_a_case(self):
        self.assertEqual({rule for _, _, rule in CASES}, set(workflow_check.RULES))

    def test_a_finding_names_the_places(self):
        for change, expected in [
                (step("release", 2, "env", {"KEY": "${{ secrets.SIGN_KEY }}"}),
                 ("secret-steps", 'secrets.SIGN_KEY is referenced in 2 places: job "release", step 2 ("Signed"); '
                                  'job "release", step 3')),
                # once, however many events it is evaluated for
                (job("release", "if", "github.ref == 'refs/tags/v1'"),
                 ("job-if", 'job "release": github.ref is not one the check evaluates (github.ref_type, '
                            'github.ref_name, github.event_name, needs.<a needed job>.result)'))]:
            with self.subTest(expected[0]):
                self.assertEqual(workflow_check.check(planted(change)), [expected])

    def test_a_condition_that_says_when_it_runs_passes(self):
        for condition in FORMS_THAT_PASS:
            with self.subTest(condition):
                self.assertEqual(workflow_check.check(planted(job("publish", "if", condition))), [])

    def test_a_skip_names_the_job_the_skipped_one_and_the_event(self):
        findings = workflow_check.check(planted(job("publish", "if", "github.ref_type == 'tag'")))
        self.assertIn(("skipped-needs", 'job "publish" comes after "rehearsal", skipped on a v* tag push: its if: '
                                        'must begin with !cancelled() or always() and test needs.<job>.result for '
                                        'each job it needs, or the runner skips it there'), findings)

    def test_each_job_runs_or_is_skipped_as_on_github(self):
        for label, jobs, github, failing, expected in OUTCOMES:
            with self.subTest(label):
                workflow = {"jobs": {name: dict({"needs": needs}, **({} if condition is None else {"if": condition}))
                                     for name, (needs, condition) in jobs.items()}}
                self.assertEqual(workflow_check.outcomes(workflow, github, failing=failing)[0], expected)

    def test_not_a_workflow(self):
        for text in ["[]", "jobs: []", "jobs: {a: 1}", "permissions: none\njobs: {a: {steps: []}}",
                     "permissions: {contents: admin}\njobs: {}", "permissions: {content: read}\njobs: {}",
                     "jobs: {1: {steps: []}}", "jobs: {a: {steps: 5}}", "jobs: {a: {steps: [5]}}",
                     "permissions: {contents: [write]}\njobs: {}"]:
            with self.subTest(text), self.assertRaises(ValueError):
                workflow_check.check(yaml.safe_load(text))


class Expressions(unittest.TestCase):
    def value(self, text, github):
        return workflow_check.evaluate(workflow_check.parse(text), {("github", k): v for k, v in github.items()}, {})

    def test_each_expression_has_githubs_value(self):
        for text, github, value in EXPRESSIONS:
            with self.subTest(text, event=github["ref_name"]):
                self.assertEqual(self.value(text, github), value)

    def test_what_it_cannot_evaluate_is_named(self):
        for text, message in [("github.ref == 'x'", "github.ref is not one the check evaluates"),
                              ("format('{0}', github.ref_name)", "format() with 2 arguments is not a function"),
                              ("startsWith(github.ref_name)", "startswith() with 1 arguments is not a function"),
                              ("github[github.ref_name]", "indexes by a value computed at run time"),
                              ("github.ref_type = 'tag'", "cannot be read at \"= 'tag'\""),
                              ("github.ref_type 'tag'", "\"'tag'\" after a whole expression")]:
            with self.subTest(text), self.assertRaisesRegex(workflow_check.Unevaluable, re.escape(message)):
                self.value(text, BRANCH)


class Loader(unittest.TestCase):
    def test_on_is_a_key_as_github_reads_it(self):
        workflow = yaml.load("on: push\nx: [yes, no, off, true, False]\n", Loader=workflow_check.Loader)
        self.assertEqual(workflow, {"on": "push", "x": ["yes", "no", "off", True, False]})


class Command(unittest.TestCase):
    def run_check(self, *paths):
        return subprocess.run([sys.executable, "-m", "stewtools.workflow_check", *paths],
                              capture_output=True, text=True, check=False)

    def test_the_repository_workflow_passes(self):
        result = self.run_check(os.path.join(ROOT, ".github", "workflows", "ci.yml"))
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))

    def test_a_push_and_a_pull_request_of_one_branch_run_in_groups_of_their_own(self):
        # else each run of the two cancels the other, and the merge commit
        # may go untested
        group = workflow_check.load(os.path.join(ROOT, ".github", "workflows", "ci.yml"))["concurrency"]["group"]
        self.assertIn("github.event_name", group)

    def test_the_repository_publishes_a_tag_when_every_job_before_succeeded(self):
        workflow = workflow_check.load(os.path.join(ROOT, ".github", "workflows", "ci.yml"))
        before = workflow_check.ancestors(workflow, "publish")
        results, wrong = workflow_check.outcomes(workflow, TAG)
        self.assertEqual((results["publish"], wrong), ("success", {}))
        ran = sorted(name for name in before if results[name] == "success")
        self.assertEqual(sorted(set(before) - set(ran)), ["rehearsal"])
        for failing in ran:
            with self.subTest(failing=failing):
                self.assertEqual(workflow_check.outcomes(workflow, TAG, failing={failing})[0]["publish"], "skipped")
        for github in (BRANCH, PULL_REQUEST):
            with self.subTest(event=github["event_name"]):
                self.assertEqual(workflow_check.outcomes(workflow, github)[0]["publish"], "skipped")

    def test_a_finding_is_a_line_and_exit_1(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            yaml.safe_dump(planted(job("release", "permissions", {"contents": "write"})), f)
            f.flush()
            result = self.run_check(f.name)
        self.assertEqual((result.returncode, result.stderr), (1, ""))
        self.assertEqual(result.stdout, '%s: more-than-needed: job "release" holds contents: write, more than its '
                                        'steps need (read)\n' % f.name)


if __name__ == "__main__":
    unittest.main()
