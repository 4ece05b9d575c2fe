"""Checks a GitHub workflow's secrets, permissions and job conditions
(tools/lint runs it):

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
  job-if                each job's needs name jobs of the workflow, and
                        its if: is one the check can evaluate (EVENTS)
  skipped-needs         a job after one that an event skips says when it
                        runs: its if: begins with !cancelled() or
                        always() and tests the result of each job it
                        needs, since without a status function the
                        runner adds success(), which is false when any
                        job before it, however far back, was skipped

What a step needs is read from what it uses and runs (NEEDS).  A job's
if: is evaluated for each event of EVENTS, every job that runs taken to
succeed, over github.ref_type, github.ref_name, github.event_name and
needs.<job>.result alone; anything else in it is a finding, not a guess.

    python3 -m stewtools.workflow_check WORKFLOW...

prints one line per finding and exits 1 if there is any.
"""
import math
import re
import sys

import yaml

LEVELS = {"none": 0, "read": 1, "write": 2}

# Every permission a workflow can give the job's token.
PERMISSIONS = ("actions", "artifact-metadata", "attestations", "checks", "contents", "deployments", "discussions",
               "id-token", "issues", "models", "packages", "pages", "pull-requests", "repository-projects",
               "security-events", "statuses")

# What every job may hold whether or not its steps need it.
FLOOR = {"contents": "read"}

# (what a step uses or runs, the permissions it needs); an action by its
# whole owner/name, so that notactions/attest gets no token.  A draft release is
# seen only with contents: write, so reading one back needs it too.
NEEDS = [
    (("uses", r"^actions/checkout@"), {"contents": "read"}),
    # artifact-metadata: write only for a subject pushed to a registry
    # (push-to-registry), which a file's attestation is not.
    (("uses", r"^actions/attest(-build-provenance)?@"), {"id-token": "write", "attestations": "write"}),
    (("run", r"\bgh release (create|upload|edit|delete|download)\b"), {"contents": "write"}),
    (("run", r"\bgh release (view|list)\b"), {"contents": "read"}),
    (("run", r"\bgh attestation verify\b"), {"attestations": "read"}),
]

class Loader(yaml.SafeLoader):
    """YAML as GitHub reads a workflow: only true and false are booleans,
    so "on:" is a key, not True."""


Loader.yaml_implicit_resolvers = {
    first: [(tag, pattern) for tag, pattern in resolvers if tag != "tag:yaml.org,2002:bool"]
    for first, resolvers in yaml.SafeLoader.yaml_implicit_resolvers.items()
}
Loader.add_implicit_resolver("tag:yaml.org,2002:bool", re.compile(r"^(?:true|True|TRUE|false|False|FALSE)$"),
                             list("tTfF"))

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


def places(workflow):
    """(where, node, is a step) for the workflow's own keys, each job's keys
    outside its steps, and each step."""
    yield "the workflow", {k: v for k, v in workflow.items() if k != "jobs"}, False
    for job, body in workflow["jobs"].items():
        yield 'job "%s"' % job, {k: v for k, v in body.items() if k != "steps"}, False
        for index, step in enumerate(body.get("steps") or []):
            yield step_name(job, index, step), step, True


def check_secret_steps(workflow):
    findings, seen = [], {}
    for where, node, is_step in places(workflow):
        if takes_every_secret(node):
            findings.append("%s references the secrets as a whole or by a computed name: name each one" % where)
        if is_step and secret_names(node) and isinstance(node.get("run"), str) and "GITHUB_ENV" in node["run"]:
            findings.append("%s takes a secret and writes GITHUB_ENV, which every later step of the job reads"
                            % where)
        for name in sorted(secret_names(node)):
            if not is_step:
                findings.append("%s references secrets.%s outside a step" % (where, name))
            seen.setdefault(name, []).append(where)
    for job, body in workflow["jobs"].items():
        if body.get("secrets") == "inherit":
            findings.append('job "%s" hands every secret to the workflow it calls (secrets: inherit)' % job)
    for name, wheres in sorted(seen.items()):
        if len(wheres) > 1:
            findings.append("secrets.%s is referenced in %d places: %s" % (name, len(wheres), "; ".join(wheres)))
    return findings


def check_secret_in_script(workflow):
    findings = []
    for where, node, is_step in places(workflow):
        if not is_step:
            continue
        script = node.get("run")
        if isinstance(node.get("uses"), str) and re.match(r"actions/github-script@", node["uses"]):
            script = (node.get("with") or {}).get("script")
        if isinstance(script, str):
            for name in sorted(secret_names(script)):
                findings.append("%s spells secrets.%s into its script: give it through env" % (where, name))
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
        return ["the workflow gives no permissions of its own: jobs without theirs get the repository's default"]
    return ["the workflow grants %s: %s to every job without permissions of its own" % (name, level)
            for name, level in sorted(top.items()) if level == "write"]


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
                findings.append('job "%s" holds %s: %s, more than its steps need (%s)'
                                % (name, permission, level, need.get(permission, "none")))
    return findings


def check_less_than_needed(workflow):
    findings = []
    for name, job in workflow["jobs"].items():
        need, held = needed(job), effective(workflow, job)
        for permission, level in sorted(need.items()):
            if LEVELS[held.get(permission, "none")] < LEVELS[level]:
                findings.append('job "%s" needs %s: %s for its steps and holds %s'
                                % (name, permission, level, held.get(permission, "none")))
    return findings


# The events a job's if: is evaluated for: (what the finding calls it, the
# github context's values there).
EVENTS = [
    ("a branch push", {"ref_type": "branch", "ref_name": "main", "event_name": "push"}),
    ("a v* tag push", {"ref_type": "tag", "ref_name": "v1.2.3", "event_name": "push"}),
    ("a pull request", {"ref_type": "branch", "ref_name": "42/merge", "event_name": "pull_request"}),
]

STATUS_FUNCTIONS = ("success", "failure", "always", "cancelled")
STRING_FUNCTIONS = ("startswith", "endswith", "contains")

TOKEN = re.compile(r"\s*(?:(?P<string>'(?:[^']|'')*')|(?P<number>-?(?:0x[0-9a-fA-F]+|(?:[0-9]+\.?[0-9]*|\.[0-9]+)"
                   r"(?:[eE][+-]?[0-9]+)?))|(?P<name>[A-Za-z_][A-Za-z0-9_-]*)"
                   r"|(?P<operator>==|!=|<=|>=|&&|\|\||[<>!()\[\].,]))")


class Unevaluable(Exception):
    """What in an expression the check cannot evaluate, in one line."""


def tokens(text):
    found, at = [], 0
    while text[at:].strip():
        match = TOKEN.match(text, at)
        if not match:
            raise Unevaluable("%r cannot be read at %r" % (text, text[at:].strip()[:20]))
        found.append((match.lastgroup, match.group(match.lastgroup)))
        at = match.end()
    return found


def parse(text):
    """An expression as a tree of tuples: ("value", v), ("path", [names]),
    ("not", x), ("and"/"or", x, y), ("compare", op, x, y), ("call", name,
    [args]); names and function names in lower case, as GitHub reads them
    in any letters."""
    items = tokens(text)
    at = [0]

    def peek():
        return items[at[0]][1] if at[0] < len(items) else None

    def take(expected=None):
        if at[0] >= len(items) or (expected is not None and items[at[0]][1] != expected):
            raise Unevaluable("%r cannot be read: %s where %s was expected"
                              % (text, "%r" % peek() if peek() is not None else "its end", expected or "more"))
        at[0] += 1
        return items[at[0] - 1]

    def binary(operators, operand, kind):
        left = operand()
        while peek() in operators:
            operator = take()[1]
            right = operand()
            left = (kind, left, right) if kind != "compare" else (kind, operator, left, right)
        return left

    def either():
        return binary(("||",), both, "or")

    def both():
        return binary(("&&",), equality, "and")

    def equality():
        return binary(("==", "!="), ordering, "compare")

    def ordering():
        return binary(("<", "<=", ">", ">="), unary, "compare")

    def unary():
        if peek() == "!":
            take()
            return ("not", unary())
        return postfix()

    def postfix():
        node = primary()
        while peek() in (".", "["):
            if take()[1] == ".":
                kind, name = take()
                if kind != "name":
                    raise Unevaluable("%r cannot be read: %r after ." % (text, name))
                key = name.lower()
            else:
                index = either()
                take("]")
                if index[0] != "value" or not isinstance(index[1], str):
                    raise Unevaluable("%r indexes by a value computed at run time" % text)
                key = index[1].lower()
            if node[0] != "path":
                raise Unevaluable("%r takes a property of something other than a context" % text)
            node = ("path", node[1] + [key])
        return node

    def primary():
        kind, word = take()
        if kind == "string":
            return ("value", word[1:-1].replace("''", "'"))
        if kind == "number":
            return ("value", float(int(word, 16)) if "x" in word.lower() else float(word))
        if word == "(":
            node = either()
            take(")")
            return node
        if kind != "name":
            raise Unevaluable("%r cannot be read: %r where a value was expected" % (text, word))
        if word in ("true", "false", "null"):
            return ("value", {"true": True, "false": False, "null": None}[word])
        if peek() == "(":
            take()
            args = []
            while peek() != ")":
                args.append(either())
                if peek() != ")":
                    take(",")
            take(")")
            return ("call", word.lower(), args)
        return ("path", [word.lower()])

    tree = either()
    if at[0] != len(items):
        raise Unevaluable("%r cannot be read: %r after a whole expression" % (text, peek()))
    return tree


def condition(job):
    """A job's if: as a tree, with the success() that the runner adds when
    it holds no status function; None when the job has no if:."""
    text = job.get("if")
    if text is None:
        return None
    if isinstance(text, bool):
        return ("value", text)
    if not isinstance(text, str):
        raise Unevaluable("if: %r is neither an expression nor true or false" % (text,))
    inner = EXPRESSION.fullmatch(text.strip())
    if inner:
        text = inner.group(1)
    elif "${{" in text:
        raise Unevaluable("if: %r mixes text and ${{ }}: GitHub reads it as a string, always true" % text)
    return parse(text)


def calls(tree):
    """The names of the functions a tree calls."""
    if tree[0] == "call":
        return {tree[1]}.union(*[calls(arg) for arg in tree[2]])
    return set().union(*[calls(node) for node in tree[1:] if isinstance(node, tuple)])


def paths(tree):
    """The context paths a tree reads, as tuples."""
    if tree[0] == "path":
        return {tuple(tree[1])}
    if tree[0] == "call":
        return set().union(*[paths(arg) for arg in tree[2]])
    return set().union(*[paths(node) for node in tree[1:] if isinstance(node, tuple)])


def as_number(value):
    if value is None:
        return 0.0
    if isinstance(value, bool):
        return 1.0 if value else 0.0
    if isinstance(value, float):
        return value
    text = value.strip()
    if not text:
        return 0.0
    try:
        return float(int(text, 16)) if re.fullmatch(r"[+-]?0x[0-9a-fA-F]+", text) else float(text)
    except ValueError:
        return math.nan


def as_string(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return "%d" % value if value.is_integer() else repr(value)
    return value


def truthy(value):
    if isinstance(value, float):
        return value != 0 and not math.isnan(value)
    return bool(value)


def compare(operator, left, right):
    if isinstance(left, str) and isinstance(right, str):
        left, right = left.upper(), right.upper()
    elif type(left) is not type(right) or left is None:
        left, right = as_number(left), as_number(right)
    if isinstance(left, float) and (math.isnan(left) or math.isnan(right)):
        return operator == "!="
    return {"==": left == right, "!=": left != right, "<": left < right, "<=": left <= right, ">": left > right,
            ">=": left >= right}[operator]


def evaluate(tree, values, status):
    """A tree's value, given the context paths' values and the status
    functions' results."""
    kind = tree[0]
    if kind == "value":
        return tree[1]
    if kind == "path":
        path = tuple(tree[1])
        if path not in values:
            raise Unevaluable("%s is not one the check evaluates (github.ref_type, github.ref_name, "
                              "github.event_name, needs.<a needed job>.result)" % ".".join(path))
        return values[path]
    if kind == "not":
        return not truthy(evaluate(tree[1], values, status))
    if kind in ("and", "or"):
        left = evaluate(tree[1], values, status)
        if truthy(left) == (kind == "or"):
            return left
        return evaluate(tree[2], values, status)
    if kind == "compare":
        return compare(tree[1], evaluate(tree[2], values, status), evaluate(tree[3], values, status))
    name, args = tree[1], [evaluate(arg, values, status) for arg in tree[2]]
    if name in STATUS_FUNCTIONS and not args:
        return status[name]
    if name in STRING_FUNCTIONS and len(args) == 2:
        text, part = as_string(args[0]).upper(), as_string(args[1]).upper()
        return {"startswith": text.startswith, "endswith": text.endswith, "contains": text.__contains__}[name](part)
    raise Unevaluable("%s() with %d arguments is not a function the check evaluates (%s)"
                      % (name, len(args), ", ".join(STATUS_FUNCTIONS + STRING_FUNCTIONS)))


def needs_of(job):
    """A job's needs as a list; raises Unevaluable for needs that are
    neither a job's name nor a list (GitHub refuses such a workflow)."""
    needs = job.get("needs") or []
    if not isinstance(needs, (str, list)):
        raise Unevaluable("needs %r is neither a job's name nor a list of them" % (needs,))
    return [needs] if isinstance(needs, str) else list(needs)


def job_order(workflow):
    """The jobs, each after those it needs, as {lower-case id: id}; raises
    Unevaluable for a need that names no job or a cycle."""
    ids = {name.lower(): name for name in workflow["jobs"]}
    order, state = [], {}

    def visit(name, chain):
        if state.get(name) == "done":
            return
        if state.get(name) == "open":
            raise Unevaluable("the needs of %s form a cycle" % " -> ".join('"%s"' % ids[n] for n in chain + [name]))
        state[name] = "open"
        try:
            needs = needs_of(workflow["jobs"][ids[name]])
        except Unevaluable as why:
            raise Unevaluable('job "%s": %s' % (ids[name], why)) from None
        for need in needs:
            if not isinstance(need, str) or need.lower() not in ids:
                raise Unevaluable('job "%s" needs %r, which is no job of the workflow' % (ids[name], need))
            visit(need.lower(), chain + [name])
        state[name] = "done"
        order.append(name)

    for name in ids:
        visit(name, [])
    return [ids[name] for name in order]


def outcomes(workflow, github, failing=()):
    """{job: "success", "failure", "skipped" or None (not known)} for one
    event, every job that runs succeeding but those in failing; and
    {job: what in its if: the check cannot evaluate}."""
    jobs = workflow["jobs"]
    order = job_order(workflow)
    results, before, wrong = {}, {}, {}
    for name in order:
        needs = [n.lower() for n in needs_of(jobs[name])]
        earlier = set(needs).union(*[before[n] for n in needs])
        before[name.lower()] = earlier
        known = {n: results[n] for n in earlier}
        if None in known.values():
            results[name.lower()] = None
            continue
        status = {"success": all(r == "success" for r in known.values()),
                  "failure": any(r == "failure" for r in known.values()), "always": True, "cancelled": False}
        values = {("github", key): value for key, value in github.items()}
        values.update({("needs", n, "result"): results[n] for n in needs})
        try:
            tree = condition(jobs[name])
            if tree is None or not calls(tree) & set(STATUS_FUNCTIONS):
                tree = ("and", ("call", "success", []), tree or ("value", True))
            runs = truthy(evaluate(tree, values, status))
        except Unevaluable as why:
            wrong[name] = str(why)
            results[name.lower()] = None
            continue
        results[name.lower()] = ("failure" if name in failing else "success") if runs else "skipped"
    return {name: results[name.lower()] for name in order}, wrong


def guarded(job):
    """Whether a job's if: begins with !cancelled() or always() and reads
    needs.<job>.result for each job it needs."""
    try:
        tree = condition(job)
    except Unevaluable:
        return False
    if tree is None:
        return False
    first = tree
    while first[0] == "and":
        first = first[1]
    if first not in (("not", ("call", "cancelled", [])), ("call", "always", [])):
        return False
    read = paths(tree)
    return all(("needs", need.lower(), "result") in read for need in needs_of(job))


def check_job_if(workflow):
    try:
        job_order(workflow)
    except Unevaluable as why:
        return [str(why)]
    findings = []
    for _, github in EVENTS:
        for name, why in outcomes(workflow, github)[1].items():
            finding = 'job "%s": %s' % (name, why)
            if finding not in findings:
                findings.append(finding)
    return findings


def check_skipped_needs(workflow):
    try:
        job_order(workflow)
    except Unevaluable:
        return []
    jobs, findings = workflow["jobs"], []
    for event, github in EVENTS:
        results = outcomes(workflow, github)[0]
        for name, job in jobs.items():
            skipped = sorted(other for other in ancestors(workflow, name) if results[other] == "skipped")
            if skipped and not guarded(job):
                findings.append('job "%s" comes after %s, skipped on %s: its if: must begin with !cancelled() '
                                'or always() and test needs.<job>.result for each job it needs, or the runner '
                                'skips it there' % (name, ", ".join('"%s"' % s for s in skipped), event))
    return findings


def ancestors(workflow, name):
    """The ids of every job that a job needs, however far back."""
    ids = {job.lower(): job for job in workflow["jobs"]}
    found, left = set(), [name]
    while left:
        for need in needs_of(workflow["jobs"][left.pop()]):
            if ids[need.lower()] not in found:
                found.add(ids[need.lower()])
                left.append(ids[need.lower()])
    return found


RULES = {
    "secret-steps": check_secret_steps,
    "secret-in-script": check_secret_in_script,
    "workflow-permissions": check_workflow_permissions,
    "more-than-needed": check_more_than_needed,
    "less-than-needed": check_less_than_needed,
    "job-if": check_job_if,
    "skipped-needs": check_skipped_needs,
}


def check(workflow):
    """[(rule, finding)] for a parsed workflow."""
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
    return [(rule, finding) for rule, function in RULES.items() for finding in function(workflow)]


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
            findings = [("unreadable", str(error))]
        for rule, finding in findings:
            print("%s: %s: %s" % (path, rule, finding))
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
