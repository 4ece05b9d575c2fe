"""Checks a GitHub workflow's secrets, permissions, time limits and needs
(tools/lint runs it on each workflow of .github/workflows):

  secret-steps          every secret is referenced in one step only, by
                        its name, and never outside a step (a job's or
                        the workflow's env, a container's credentials,
                        secrets: inherit), nor handed on by that step
                        through GITHUB_ENV
  secret-in-script      a step takes a secret through its env or with,
                        never spelled into its run script (or the script
                        of actions/github-script)
  workflow-permissions  the workflow's own permissions are given and grant
                        nothing but read: a job without its own gets them
  more-than-needed      no job holds a permission that none of its steps
                        needs (contents: read aside, which every job may
                        hold): contents: write only where a step writes a
                        release, id-token and attestations only where one
                        attests
  less-than-needed      every job holds what its steps need
  persist-credentials   a job that holds a secret checks out with
                        persist-credentials: false, so that the job's
                        token is not left in .git/config beside the
                        secrets for every later program of the job
  time-limit            every job that runs steps has a timeout-minutes
                        of its own
  plain-needs           each job's needs name jobs of the workflow,
                        without a cycle, and no job or step has an if:
                        or continue-on-error: every job of a workflow
                        runs on each of its events, so a job runs only
                        when every job it needs, however far back,
                        succeeded (what runs on another event goes into
                        that event's workflow)

What a step needs is read from what it uses and runs (NEEDS).

    python3 -m stewtools.workflow_check WORKFLOW...

prints one line per finding, FILE:LINE: RULE: what, and exits 1 if there
is any; the line is that of the key or step the finding is about.
"""
import re
import sys

import yaml

LEVELS = {"none": 0, "read": 1, "write": 2}

# Every permission a workflow can give the job's token.
PERMISSIONS = (
    "actions",
    "artifact-metadata",
    "attestations",
    "checks",
    "contents",
    "deployments",
    "discussions",
    "id-token",
    "issues",
    "models",
    "packages",
    "pages",
    "pull-requests",
    "repository-projects",
    "security-events",
    "statuses",
)

# What every job may hold whether or not its steps need it.
FLOOR = {"contents": "read"}

# Where a run script starts a command: a line's start, or after ; & | or (
# (a subshell, $( ) -- not a program's name in a text the script prints.
COMMAND = r"(?m)(?:^|[;&|(])\s*"

# (what a step uses or runs, the permissions it needs); an action by its
# whole owner/name, so that notactions/attest gets no token.  A draft release is
# seen only with contents: write, so reading one back needs it too.
NEEDS = [
    (("uses", r"^actions/checkout@"), {"contents": "read"}),
    # artifact-metadata: write only for a subject pushed to a registry
    # (push-to-registry), which a file's attestation is not.
    (("uses", r"^actions/attest(-build-provenance)?@"), {"id-token": "write", "attestations": "write"}),
    (("run", COMMAND + r"gh release (create|upload|edit|delete|download)\b"), {"contents": "write"}),
    (("run", COMMAND + r"gh release (view|list)\b"), {"contents": "read"}),
    (("run", COMMAND + r"gh attestation verify\b"), {"attestations": "read"}),
]


class Loader(yaml.SafeLoader):
    """YAML as GitHub reads a workflow: only true and false are booleans,
    so "on:" is a key, not True."""


Loader.yaml_implicit_resolvers = {
    first: [(tag, pattern) for tag, pattern in resolvers if tag != "tag:yaml.org,2002:bool"]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}
Loader.add_implicit_resolver(
    "tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"), list("tTfF")
)


class Mapping(dict):
    """A mapping as the Loader reads it: its own line (that of its first
    key) and each key's, counted from 1."""

    line = None
    lines = {}


def construct_mapping(loader, node):
    mapping = Mapping()
    mapping.line = node.start_mark.line + 1
    yield mapping
    mapping.update(loader.construct_mapping(node))
    mapping.lines = {loader.construct_object(key): key.start_mark.line + 1 for key, _ in node.value}


Loader.add_constructor("tag:yaml.org,2002:map", construct_mapping)


def line(node, key=None, otherwise=None):
    """The line of node's key, or of node itself without one; otherwise
    where the Loader did not read it (a node put in by a test)."""
    if key is None:
        return getattr(node, "line", otherwise)
    return getattr(node, "lines", {}).get(key, otherwise) if key in node else otherwise


# GitHub reads contexts and secret names in any letters: secrets.KEY and
# SECRETS.key are one secret.
SECRET = re.compile(r"\bsecrets\s*(?:\.\s*([A-Za-z_][A-Za-z0-9_-]*)|\[\s*'([^']*)'\s*\])", re.IGNORECASE)


EXPRESSION = re.compile(r"\$\{\{(.*?)\}\}", re.DOTALL)
# The secrets context itself, not one secret named in letters:
# toJSON(secrets), secrets[format(...)], secrets[matrix.name].
WHOLE_SECRETS = re.compile(r"(?<![.\w-])secrets\b(?!\s*(?:\.\s*[A-Za-z_]|\[\s*'[^']*'\s*\]))", re.IGNORECASE)


def strings(node):
    """Every string in a parsed YAML node, keys included."""
    if isinstance(node, dict):
        for key, value in node.items():
            yield from strings(key)
            yield from strings(value)
    elif isinstance(node, list):
        for item in node:
            yield from strings(item)
    elif isinstance(node, str):
        yield node


def secret_names(node):
    """The names of the secrets that node's expressions reference."""
    names = set()
    for text in strings(node):
        for match in SECRET.finditer(text):
            names.add((match.group(1) or match.group(2)).upper())
    return names


def takes_every_secret(node):
    """Whether node's expressions reach the secrets context as a whole, or a
    secret by a name computed at run time, which no rule can follow."""
    return any(WHOLE_SECRETS.search(expression) for text in strings(node) for expression in EXPRESSION.findall(text))


def step_name(job, index, step):
    return 'job "%s", step %d%s' % (job, index + 1, ' ("%s")' % step["name"] if "name" in step else "")


def job_line(workflow, job):
    return line(workflow["jobs"], job, line(workflow["jobs"][job]))


def steps(workflow, job):
    """(where, line, step) for each step of a job."""
    for index, step in enumerate(workflow["jobs"][job].get("steps") or []):
        yield step_name(job, index, step), line(step, otherwise=job_line(workflow, job)), step


def places(workflow):
    """(where, line, node, is a step) for the workflow's own keys, each
    job's keys outside its steps, and each step."""
    yield "the workflow", line(workflow), {k: v for k, v in workflow.items() if k != "jobs"}, False
    for job, body in workflow["jobs"].items():
        yield 'job "%s"' % job, job_line(workflow, job), {k: v for k, v in body.items() if k != "steps"}, False
        for where, at, step in steps(workflow, job):
            yield where, at, step, True


def check_secret_steps(workflow):
    findings, seen = [], {}
    for where, at, node, is_step in places(workflow):
        if takes_every_secret(node):
            findings.append((at, "%s references the secrets as a whole or by a computed name: name each one" % where))
        if is_step and secret_names(node) and isinstance(node.get("run"), str) and "GITHUB_ENV" in node["run"]:
            findings.append(
                (
                    line(node, "run", at),
                    "%s takes a secret and writes GITHUB_ENV, which every later " "step of the job reads" % where,
                )
            )
        for name in sorted(secret_names(node)):
            if not is_step:
                findings.append((at, "%s references secrets.%s outside a step" % (where, name)))
            seen.setdefault(name, []).append((where, at))
    for job, body in workflow["jobs"].items():
        if body.get("secrets") == "inherit":
            findings.append(
                (
                    line(body, "secrets", job_line(workflow, job)),
                    'job "%s" hands every secret to the workflow it calls (secrets: inherit)' % job,
                )
            )
    for name, wheres in sorted(seen.items()):
        if len(wheres) > 1:
            # at the second place: the first is where it belongs
            findings.append(
                (
                    wheres[1][1],
                    "secrets.%s is referenced in %d places: %s"
                    % (name, len(wheres), "; ".join(where for where, _ in wheres)),
                )
            )
    return findings


def check_secret_in_script(workflow):
    findings = []
    for where, at, node, is_step in places(workflow):
        if not is_step:
            continue
        script, key = node.get("run"), "run"
        if isinstance(node.get("uses"), str) and re.match(r"actions/github-script@", node["uses"]):
            script, key = (node.get("with") or {}).get("script"), "with"
        if isinstance(script, str):
            for name in sorted(secret_names(script)):
                findings.append(
                    (line(node, key, at), "%s spells secrets.%s into its script: give it through env" % (where, name))
                )
    return findings


def grants(permissions):
    """A permissions block as {permission: level}, every permission named."""
    if permissions is None:
        return None
    if permissions in ("read-all", "write-all"):
        return {name: permissions[:-4] for name in PERMISSIONS}
    if not isinstance(permissions, dict):
        raise ValueError("permissions %r is neither read-all, write-all nor a mapping" % (permissions,))
    unknown = set(permissions) - set(PERMISSIONS)
    if unknown or not all(isinstance(level, str) and level in LEVELS for level in permissions.values()):
        raise ValueError("permissions %r name an unknown permission or level" % (permissions,))
    return {name: permissions.get(name, "none") for name in PERMISSIONS}


def check_workflow_permissions(workflow):
    top = grants(workflow.get("permissions"))
    if top is None:
        return [
            (
                line(workflow),
                "the workflow gives no permissions of its own: jobs without theirs get the " "repository's default",
            )
        ]
    return [
        (
            line(workflow, "permissions", line(workflow)),
            "the workflow grants %s: %s to every job without permissions of its own" % (name, level),
        )
        for name, level in sorted(top.items())
        if level == "write"
    ]


def needed(job):
    """What a job's steps need, {permission: level}."""
    need = {}
    for step in job.get("steps") or []:
        for (key, pattern), wants in NEEDS:
            if isinstance(step.get(key), str) and re.search(pattern, step[key]):
                for name, level in wants.items():
                    if LEVELS[level] > LEVELS[need.get(name, "none")]:
                        need[name] = level
    return need


def effective(workflow, job):
    own = grants(job.get("permissions"))
    return own if own is not None else grants(workflow.get("permissions")) or {}


def check_more_than_needed(workflow):
    findings = []
    for name, job in workflow["jobs"].items():
        need, held = needed(job), effective(workflow, job)
        for permission, level in sorted(held.items()):
            allowed = max(LEVELS[need.get(permission, "none")], LEVELS[FLOOR.get(permission, "none")])
            if LEVELS[level] > allowed:
                findings.append(
                    (
                        line(job, "permissions", job_line(workflow, name)),
                        'job "%s" holds %s: %s, more than its steps need (%s)'
                        % (name, permission, level, need.get(permission, "none")),
                    )
                )
    return findings


def check_less_than_needed(workflow):
    findings = []
    for name, job in workflow["jobs"].items():
        need, held = needed(job), effective(workflow, job)
        for permission, level in sorted(need.items()):
            if LEVELS[held.get(permission, "none")] < LEVELS[level]:
                findings.append(
                    (
                        line(job, "permissions", job_line(workflow, name)),
                        'job "%s" needs %s: %s for its steps and holds %s'
                        % (name, permission, level, held.get(permission, "none")),
                    )
                )
    return findings


def holds_secret(job):
    """Whether a job's own keys or steps reference a secret."""
    return bool(secret_names(job)) or takes_every_secret(job)


def check_persist_credentials(workflow):
    findings = []
    for name, job in workflow["jobs"].items():
        if not holds_secret(job):
            continue
        for where, at, step in steps(workflow, name):
            if not (isinstance(step.get("uses"), str) and re.match(r"actions/checkout@", step["uses"])):
                continue
            value = (step.get("with") or {}).get("persist-credentials")
            if str(value).lower() != "false":
                findings.append(
                    (
                        at,
                        "%s checks out keeping the job's token in .git/config, beside the job's "
                        "secrets: give it persist-credentials: false" % where,
                    )
                )
    return findings


def check_time_limit(workflow):
    findings = []
    for name, job in workflow["jobs"].items():
        if "uses" in job:
            continue  # a call: the called workflow's jobs have their own
        limit = job.get("timeout-minutes")
        if isinstance(limit, bool) or not isinstance(limit, int) or limit <= 0:
            findings.append(
                (
                    line(job, "timeout-minutes", job_line(workflow, name)),
                    'job "%s" has no time limit of its own (timeout-minutes %r): the runner gives it 6 hours'
                    % (name, limit),
                )
            )
    return findings


def needs_of(job):
    """A job's needs as a list; raises ValueError for needs that are
    neither a job's name nor a list of them."""
    needs = job.get("needs") or []
    if not isinstance(needs, (str, list)):
        raise ValueError("needs %r is neither a job's name nor a list of them" % (needs,))
    return [needs] if isinstance(needs, str) else list(needs)


def bad_needs(workflow):
    """What is wrong with the jobs' needs, (line, what): a need that names
    no job of the workflow, needs of another type, or a cycle (at the needs
    that close it); None when nothing is."""
    ids = {name.lower(): name for name in workflow["jobs"]}
    state = {}

    def at(name):
        return line(workflow["jobs"][ids[name]], "needs", job_line(workflow, ids[name]))

    def visit(name, chain):
        if state.get(name) == "done":
            return None
        if state.get(name) == "open":
            return at(chain[-1]), "the needs of %s form a cycle" % " -> ".join('"%s"' % ids[n] for n in chain + [name])
        state[name] = "open"
        try:
            needs = needs_of(workflow["jobs"][ids[name]])
        except ValueError as why:
            return at(name), 'job "%s": %s' % (ids[name], why)
        for need in needs:
            if not isinstance(need, str) or need.lower() not in ids:
                return at(name), 'job "%s" needs %r, which is no job of the workflow' % (ids[name], need)
            wrong = visit(need.lower(), chain + [name])
            if wrong:
                return wrong
        state[name] = "done"
        return None

    return next((wrong for wrong in (visit(name, []) for name in ids) if wrong), None)


def check_plain_needs(workflow):
    findings = []
    wrong = bad_needs(workflow)
    if wrong:
        findings.append(wrong)
    for name, job in workflow["jobs"].items():
        # needs.X of a job it does not need is empty: its outputs arrive
        # as "" and the job goes on with them
        try:
            own = {need.lower() for need in needs_of(job) if isinstance(need, str)}
        except ValueError:
            own = set()  # bad_needs says so
        read = {found for text in strings(job) for found in re.findall(r"\bneeds\.([A-Za-z_][\w-]*)", text)}
        for other in sorted(found for found in read if found.lower() not in own):
            findings.append(
                (
                    job_line(workflow, name),
                    'job "%s" reads needs.%s but does not need "%s": what it reads is empty' % (name, other, other),
                )
            )
        nodes = [('job "%s"' % name, job_line(workflow, name), job)] + list(steps(workflow, name))
        for where, at, node in nodes:
            if "if" in node:
                findings.append(
                    (
                        line(node, "if", at),
                        "%s has an if: (%r): every job and step of a workflow runs "
                        "on each of its events, and one for another event belongs in that event's workflow"
                        % (where, node["if"]),
                    )
                )
            if node.get("continue-on-error", False) is not False:
                findings.append(
                    (
                        line(node, "continue-on-error", at),
                        "%s has continue-on-error: %r: its failure "
                        "would not stop what comes after it" % (where, node["continue-on-error"]),
                    )
                )
    return findings


RULES = {
    "secret-steps": check_secret_steps,
    "secret-in-script": check_secret_in_script,
    "workflow-permissions": check_workflow_permissions,
    "more-than-needed": check_more_than_needed,
    "less-than-needed": check_less_than_needed,
    "persist-credentials": check_persist_credentials,
    "time-limit": check_time_limit,
    "plain-needs": check_plain_needs,
}


def check(workflow):
    """[(rule, line, finding)] for a parsed workflow; the line is None for
    a node that no Loader read."""
    if not isinstance(workflow, dict) or not isinstance(workflow.get("jobs"), dict):
        raise ValueError("not a workflow: no mapping of jobs")
    if not all(isinstance(job, dict) for job in workflow["jobs"].values()):
        raise ValueError("not a workflow: a job that is not a mapping")
    for name, job in workflow["jobs"].items():
        if not isinstance(name, str):
            raise ValueError("not a workflow: the job id %r is not a name" % (name,))
        steps = job.get("steps") or []
        if not isinstance(steps, list) or not all(isinstance(step, dict) for step in steps):
            raise ValueError('not a workflow: the steps of job "%s" are not a list of mappings' % name)
    return [(rule, at, finding) for rule, function in RULES.items() for at, finding in function(workflow)]


def load(path):
    with open(path, encoding="utf-8") as f:
        return yaml.load(f, Loader=Loader)


def main(argv=None):
    paths = sys.argv[1:] if argv is None else argv
    if not paths or paths[0].startswith("-"):
        sys.exit("usage: python3 -m stewtools.workflow_check WORKFLOW...")
    failed = False
    for path in paths:
        try:
            findings = check(load(path))
        except (OSError, yaml.YAMLError, ValueError) as error:
            mark = getattr(error, "problem_mark", None)
            findings = [("unreadable", mark.line + 1 if mark else None, str(error))]
        for rule, at, finding in findings:
            print("%s%s: %s: %s" % (path, "" if at is None else ":%d" % at, rule, finding))
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
