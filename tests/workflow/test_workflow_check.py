"""stewtools.workflow_check: each rule fails a workflow that breaks it, and
only that rule; the repository's own workflow passes every one."""
import copy
import json
import os
import subprocess
import sys
import tempfile
import unittest

import yaml

from stewtools import workflow_check

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")

# The shape of a release: built with a secret, attested, drafted, checked
# and published, each job holding what it needs and no more.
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
  attest:
    needs: release
    runs-on: ubuntu-latest
    permissions:
      id-token: write
      attestations: write
      artifact-metadata: write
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
    steps:
      - uses: actions/download-artifact@v7
      - run: gh release create "$GITHUB_REF_NAME" --draft package/*
  check:
    needs: draft
    runs-on: windows-2025
    permissions:
      contents: read
      attestations: read
    steps:
      - uses: actions/download-artifact@v7
      - run: gh attestation verify package.zip --repo "$GITHUB_REPOSITORY"
  publish:
    needs: check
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
    ("attest without artifact-metadata", without("attest", "artifact-metadata"), "less-than-needed"),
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
        findings = workflow_check.check(planted(step("release", 2, "env", {"KEY": "${{ secrets.SIGN_KEY }}"})))
        self.assertEqual(findings, [("secret-steps", 'secrets.SIGN_KEY is referenced in 2 places: job "release", '
                                                     'step 2 ("Signed"); job "release", step 3')])

    def test_not_a_workflow(self):
        for text in ["[]", "jobs: []", "jobs: {a: 1}", "permissions: none\njobs: {a: {steps: []}}",
                     "permissions: {contents: admin}\njobs: {}", "permissions: {content: read}\njobs: {}"]:
            with self.subTest(text), self.assertRaises(ValueError):
                workflow_check.check(yaml.safe_load(text))


class ForSchema(unittest.TestCase):
    """The copy that the schema validator gets: the workflow without the two
    permissions its schema predates, and nothing else changed."""

    def test_without_attestations_and_artifact_metadata(self):
        expected = copy.deepcopy(GOOD)
        expected["jobs"]["attest"]["permissions"] = {"id-token": "write"}
        expected["jobs"]["check"]["permissions"] = {"contents": "read"}
        self.assertEqual(workflow_check.for_schema(GOOD), expected)
        self.assertEqual(GOOD["jobs"]["attest"]["permissions"]["attestations"], "write")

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

    def test_the_copy_for_the_schema_is_json(self):
        with tempfile.NamedTemporaryFile("w", suffix=".yml") as f:
            yaml.safe_dump(GOOD, f)
            f.flush()
            result = self.run_check("--for-schema", f.name)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(json.loads(result.stdout), workflow_check.for_schema(GOOD))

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
