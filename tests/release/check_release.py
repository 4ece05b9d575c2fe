#!/usr/bin/env python3
"""Checks tools/release, in committed copies of the repository under
WORK_DIR (the checkout's own build/release is left alone):

- signed (a throwaway CA chain, a password-protected key, a timestamp
  server on loopback), under strace -f: the package holds a timestamped
  signature that verifies against the root alone, and the password is in
  no process the release starts (environment or command line), in its
  output and in no file; a second run while it signs stops at once;
- unsigned, twice at once: once plainly, once through a symlinked path
  under another time zone, umask, locale and user: the same zip, its
  entries dated at the commit's time, the exe as built, README.txt in CR LF;
- every setting, certificate and chain it must refuse: one line saying
  which, exit 1, and the package published before left as it was;
- the signing step against timestamp servers that refuse, hang, trickle
  or replay, and a certificate that expires while it is stamped;
- publication: a write that fails with ENOSPC at each point, and a run
  killed (SIGKILL) at each step, leave the old package or the whole new
  one; a lock left by a killed run does not block;
- tests/release/rehearse.py, the signed rehearsal: made in a clone under
  its folder, the copy's own build/release left alone.

  check_release.py SOURCE_DIR WORK_DIR STEWMGR_EXE VERSION
"""
import concurrent.futures
import contextlib
import errno
import functools
import hashlib
import io
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import zipfile

from pki import CA_EXTENSIONS, CODE_SIGNING, INDIVIDUAL_ONLY, LEAF_EXTENSIONS, SERVER_ONLY, Keys, \
    TimestampServer, openssl
from stewtest import programs
from stewtools import children, package, release, signing

TIMEOUT = 300
COMMIT_TIME = 1767225600  # 2026-01-01 00:00:00 UTC, the copies' commit
PASSWORD = b"correct horse \"battery\" $staple; %s"
NOT_UTF8_PASSWORD = b"caf\xe9 \xff"
ANOTHER_UID = 4321
SIGN_VARIABLES = (b"STEWMGR_SIGN_CERT", b"STEWMGR_SIGN_KEY", b"STEWMGR_SIGN_PASSWORD", b"STEWMGR_SIGN_TIMESTAMP_URL",
                  b"STEWMGR_SIGN_TIMESTAMP_SECONDS", b"STEWMGR_SIGN_REQUIRED", b"STEWMGR_SIGN_CA",
                  b"SOURCE_DATE_EPOCH")


def environment(signing_settings=(), **extra):
    env = {k: v for k, v in os.environb.items() if k not in SIGN_VARIABLES and k != b"PYTHONPATH"}
    for key, value in dict(signing_settings).items():
        env[os.fsencode(key)] = value if isinstance(value, bytes) else os.fsencode(value)
    for key, value in extra.items():
        env[os.fsencode(key)] = os.fsencode(value)
    env[b"no_proxy"] = b"127.0.0.1"
    return env


def make_repository(source, folder):
    """A copy of the checkout's tracked files, committed at COMMIT_TIME."""
    files = subprocess.run(["git", "-C", source, "ls-files", "-z"], capture_output=True, check=True).stdout
    for name in (os.fsdecode(n) for n in files.split(b"\0") if n):
        if os.path.lexists(os.path.join(source, name)):
            os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
            shutil.copy2(os.path.join(source, name), os.path.join(folder, name), follow_symlinks=False)
    stamp = "@%d +0000" % COMMIT_TIME
    git_env = dict(os.environ, GIT_AUTHOR_DATE=stamp, GIT_COMMITTER_DATE=stamp, GIT_AUTHOR_NAME="t",
                   GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@example.org")
    for args in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "release test"]):
        subprocess.run(["git", "-C", folder, *args], env=git_env, capture_output=True, check=True)
    return folder


def run_release(repo, env, wrap=(), **options):
    done = subprocess.run([*wrap, "./tools/release"], cwd=repo, env=env, capture_output=True, timeout=TIMEOUT,
                          check=False, **options)
    return done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace"), done.stdout + done.stderr


def published(repo, version):
    """{file name: bytes} of build/release/package."""
    folder = os.path.join(repo, "build", "release", "package")
    if not os.path.isdir(folder):
        return {}
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found


# What makes the exe, as the release names each, and the Debian package
# that holds it.
TOOLCHAIN = (("compiler", "g++-mingw-w64-x86-64-posix"), ("linker", "binutils-mingw-w64-x86-64"),
             ("C runtime", "mingw-w64-x86-64-dev"))


@functools.lru_cache(maxsize=None)
def toolchain_packages():
    """"NAME VERSION" of the Debian packages whose compiler, linker and C
    runtime make the exe (TOOLCHAIN's order): what the release must
    record."""
    names = [name for _, name in TOOLCHAIN]
    try:
        done = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *names], capture_output=True,
                              timeout=TIMEOUT, check=False)
    except OSError as wrong:
        raise SystemExit("check_release: dpkg-query (Debian's dpkg) cannot run: %s" % wrong) from None
    found = {line.split(" ", 1)[0]: line for line in done.stdout.decode().splitlines()}
    if done.returncode != 0 or sorted(found) != sorted(names):
        raise SystemExit("check_release: dpkg-query finds not all of %s: %s"
                         % (", ".join(names), done.stderr.decode().strip()))
    return tuple(found[name] for name in names)


def check_package(files, version, failures):
    """The packed exe, after checking the package as a whole."""
    name = "stewmgr-%s-win64.zip" % version
    if sorted(files) != [name, name + ".sha256"]:
        failures.append("the package folder holds %r" % sorted(files))
        return None
    data = files[name]
    if files[name + ".sha256"] != ("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name)).encode():
        failures.append("%s.sha256 holds %r" % (name, files[name + ".sha256"]))
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        infos = archive.infolist()
        if [i.filename for i in infos] != ["stewmgr.exe", "README.txt"] or archive.testzip() is not None:
            failures.append("the zip holds %r" % [i.filename for i in infos])
            return None
        wanted = time.gmtime(COMMIT_TIME)[:6]
        for info in infos:
            if info.date_time != wanted or info.create_system != 0 or info.external_attr >> 16:
                failures.append("%s is dated %r (system %d, attributes %#x), not the commit's time %r in UTC, "
                                "with no Unix mode"
                                % (info.filename, info.date_time, info.create_system, info.external_attr, wanted))
            if info.compress_type != zipfile.ZIP_STORED:
                failures.append("%s is compressed (method %d), not stored: another zlib would give other bytes"
                                % (info.filename, info.compress_type))
        text = archive.read("README.txt")
        if b"\n" in text.replace(b"\r\n", b"") or ("stewmgr %s" % version).encode() not in text:
            failures.append("README.txt is not CR LF text naming version %s" % version)
        # A line of its own for each, naming what it is and its package.
        unnamed = ["%s (%s)" % (role, p) for (role, _), p in zip(TOOLCHAIN, toolchain_packages())
                   if not re.search(rb"^    %s: [^\r\n]*Debian's %s\)?\r$" % (re.escape(role.encode()),
                                                                       re.escape(p.encode())), text, re.M)]
        if unnamed:
            failures.append("README.txt has no line for the toolchain's %s" % ", ".join(unnamed))
        return archive.read("stewmgr.exe")


def verify(exe_bytes, keys, work, failures):
    path = os.path.join(work, "packed.exe")
    with open(path, "wb") as f:
        f.write(exe_bytes)
    done = subprocess.run(["osslsigncode", "verify", "-CAfile", keys.root, "-TSA-CAfile", keys.root, "-in", path],
                          capture_output=True, timeout=TIMEOUT, check=False)
    output = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or "failed" in output.lower():
        failures.append("osslsigncode verify rejects the packed exe against the root alone:\n%s" % output)
    if set(re.findall(r"^Message digest algorithm\s*:\s*(\S+)", output, re.M)) != {"SHA256"}:
        failures.append("the signature's digests are not SHA-256 alone:\n%s" % output)
    if "Timestamp Server Signature verification: ok" not in output:
        failures.append("the signature is not timestamped:\n%s" % output)


def change_version(repo):
    """What a later commit might change while a release runs: the version
    and the package's text."""
    for name, old, new in (("CMakeLists.txt", "VERSION ", "VERSION 9.8.7 # "),
                           ("release/README.txt.in", "stewmgr @PROJECT_VERSION@", "changed @PROJECT_VERSION@")):
        path = os.path.join(repo, name)
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace(old, new, 1))


def signed_run(repo, version, keys, server, cert, key, work):
    """The whole release signed, under strace -f; a second run while the
    first waits for the timestamp server."""
    failures = []
    trace = os.path.join(work, "strace.log")
    settings = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
                "STEWMGR_SIGN_TIMESTAMP_URL": server.url, "STEWMGR_SIGN_CA": keys.root, "STEWMGR_SIGN_REQUIRED": "1"}
    server.mode = "hold"
    before = server.requests
    first = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=execve,clone,clone3,fork,vfork", "-v", "-s", "100000", "-o", trace,
                              "./tools/release"], cwd=repo, env=environment(settings), stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT)
    try:
        if server.asked_since(before, first):
            change_version(repo)
            status, output, _ = run_release(repo, environment())
            if status == 0 or "another release is running" not in output:
                failures.append("a second run while the first signs exited %d:\n%s" % (status, output))
        else:
            failures.append("the signed run never asked the timestamp server")
    finally:
        server.released.set()
        output = first.communicate(timeout=TIMEOUT)[0]
        server.released.clear()
        server.mode = "answer"
    text = output.decode("utf-8", "replace")
    if first.returncode != 0:
        failures.append("the signed release exited %d:\n%s" % (first.returncode, text))
    packed = check_package(published(repo, version), version, failures)
    if packed is not None:
        verify(packed, keys, work, failures)
    last = text.splitlines()[-1] if text else ""
    name = "stewmgr-%s-win64.zip" % version
    files = published(repo, version)
    if name in files and last != "release: package build/release/package/%s: %s" % (
            name, hashlib.sha256(files[name]).hexdigest()):
        failures.append("the last line is %r, not the package's path and SHA-256" % last)
    secret_failures = secrets_seen(trace, output, repo, [PASSWORD])
    with open(trace, "rb") as f:
        lines = f.read().splitlines()
    last = {EXEC.match(line).group(1): line for line in started_by_release(lines) or []}
    ran = list(last.values())  # each process's last exec: the one that ran, not PATH's misses before it
    checks = [line for line in ran if b"check_exe.py" in line]
    if [b'"--signed"' in line for line in checks] != [False, True]:
        failures.append("the image check did not run on the built exe and then, --signed, on the signed one")
    configures = [line for line in ran if b'/cmake/release.cmake", "-S"' in line]
    if len(configures) != 2 or not all(b'"-S", "build/release/' in line for line in configures):
        failures.append("the two builds are not configured from copies in build/release/")
    return [("signed, timestamped, required: a package whose exe verifies against the root; a second run, "
             "and sources changed while it signs, change nothing", failures),
            ("the password in no process the release starts, its output or a file", secret_failures)]


CLONE = re.compile(rb"^(\d+) .*\b(?:clone3?|v?fork)(?:\(| resumed>).* = (\d+)$")
EXEC = re.compile(rb'^(\d+) +(?:<\.\.\. )?execve\("([^"]+)"')


def started_by_release(lines):
    """The execve lines of the processes that the release's Python started
    (not the wrapper or an interpreter's shims before it); None when it
    never ran.  A vfork's child may exec before its parent's line says
    which pid it got, so the family is found first."""
    starts = [i for i, line in enumerate(lines) if EXEC.match(line) and b"stewtools.release" in line]
    if not starts:
        return None
    release_pid = EXEC.match(lines[starts[0]]).group(1)
    family, edges = {release_pid}, []
    for i, line in enumerate(lines):
        clone = CLONE.match(line)
        if clone and (clone.group(1) != release_pid or i > starts[0]):
            edges.append(clone.groups())
    for parent, child in edges:  # in the order the children were made
        if parent in family:
            family.add(child)
    family.discard(release_pid)
    return [line for line in lines if EXEC.match(line) and EXEC.match(line).group(1) in family]


def secrets_seen(trace, output, repo, secrets):
    failures = []
    with open(trace, "rb") as f:
        lines = f.read().splitlines()
    started = started_by_release(lines)
    if started is None:
        return ["strace saw no python3 -m stewtools.release"]
    programs = {os.path.basename(EXEC.match(line).group(2)) for line in started}
    for tool in (b"openssl", b"osslsigncode", b"cmake", b"git"):
        if tool not in programs:
            failures.append("strace saw no %s: the trace is not the release's" % tool.decode())
    # strace writes " and \ escaped; the caller's own exec shows the
    # password is seen where it is.
    traced = [secret.replace(b"\\", b"\\\\").replace(b'"', b'\\"') for secret in secrets]
    if not any(secret in line for secret in traced for line in lines if b"stewtools.release" in line):
        failures.append("strace does not show the password even where it was given")
    for line in started:
        if any(secret in line for secret in traced + secrets):
            failures.append("a started program holds the password: %s" % line[:200].decode("utf-8", "replace"))
            break
    if any(secret in output for secret in secrets):
        failures.append("the password is in the release's output")
    for folder, _, names in os.walk(os.path.join(repo, "build")):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    if any(secret in f.read() for secret in secrets):
                        failures.append("the password is in %s" % path)
    return failures


def as_another_builder(repo):
    """The command that runs as uid and gid ANOTHER_UID, and "", or () and
    why it cannot be run here: as root alone, and only where that user can
    reach the tools and the copy's folder (a chroot whose root is mode
    0700, or a checkout under a private temporary folder, keeps it out)."""
    if os.geteuid() != 0:
        return (), "not root"
    wrap = ("setpriv", "--reuid=%d" % ANOTHER_UID, "--regid=%d" % ANOTHER_UID, "--clear-groups")
    folder = os.path.dirname(os.path.abspath(repo))
    probe = subprocess.run([*wrap, "sh", "-c", 'cd "$1"', "sh", folder], capture_output=True, check=False)
    if probe.returncode != 0:
        said = probe.stderr.decode(errors="replace").strip().splitlines()
        return (), "uid %d cannot run sh in %s here (%s)" % (ANOTHER_UID, folder,
                                                             said[-1] if said else "exit %d" % probe.returncode)
    for folder, names, files in os.walk(repo):
        for name in names + files:
            os.lchown(os.path.join(folder, name), ANOTHER_UID, ANOTHER_UID)
    os.chown(repo, ANOTHER_UID, ANOTHER_UID)
    return wrap, ""


def unsigned_runs(work, source, version, exe):
    """Two unsigned releases at once, one through a symlink under another
    time zone, umask, locale and user: the same package."""
    failures = []
    plain = make_repository(source, os.path.join(work, "plain"))
    other = make_repository(source, os.path.join(work, "other, with a blank"))
    link = os.path.join(work, "linked")
    os.symlink(other, link)
    wrap, why_not = as_another_builder(other)
    if why_not:
        print("skip release: the pack as uid %d, not run here: %s" % (ANOTHER_UID, why_not))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        first = pool.submit(run_release, plain, environment(TZ="UTC", LC_ALL="C.UTF-8"))
        second = pool.submit(run_release, link, environment(TZ="Asia/Tokyo", LC_ALL="C", HOME=link),
                             wrap=("sh", "-c", "umask 077 && exec \"$@\"", "sh", *wrap))
        results = [first.result(), second.result()]
    packages = []
    for (status, output, _), repo in zip(results, (plain, other)):
        if status != 0:
            failures.append("tools/release in %s exited %d:\n%s" % (repo, status, output))
        elif output.count("unsigned, no certificate given") != 1:
            failures.append("no one line saying the release is unsigned:\n%s" % output)
        elif not any(line.startswith("release: toolchain: ") and all(p in line for p in toolchain_packages())
                     for line in output.splitlines()):
            failures.append("no line 'release: toolchain:' naming %s:\n%s" % (", ".join(toolchain_packages()), output))
        packages.append(published(repo, version))
    if packages[0] != packages[1]:
        failures.append("the two packages differ")
    packed = check_package(packages[0], version, failures)
    with open(exe, "rb") as f:
        if packed is not None and packed != f.read():
            failures.append("the packed stewmgr.exe is not the exe built by the tests' own build")
    label = "unsigned, twice at once, one through a symlink under Asia/Tokyo, umask 077, LC_ALL=C%s: one zip" % (
        " and uid %d" % ANOTHER_UID if wrap else "")
    return plain, [(label, failures)]


def refusal_table(keys, server, cert, key, work):
    signing_ok = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
                  "STEWMGR_SIGN_CA": keys.root}
    other_root = Keys(keys.path("other-pki")).root
    lone = keys.issue("lone", "intermediate", CODE_SIGNING)
    keys.issue("old-intermediate", "root", CA_EXTENSIONS, days=(-3, -1))
    old_leaf = keys.issue("old-chain", "old-intermediate", CODE_SIGNING)
    keys.issue("server-intermediate", "root", CA_EXTENSIONS + "extendedKeyUsage=serverAuth\n")
    narrow_leaf = keys.issue("narrowed", "server-intermediate", CODE_SIGNING)
    keys.issue("weak-intermediate", "root", CA_EXTENSIONS, bits=1024)
    weak_leaf = keys.issue("under-weak", "weak-intermediate", CODE_SIGNING)
    keys.issue("inner-intermediate", "server-intermediate", CA_EXTENSIONS)
    deep_leaf = keys.issue("deep", "inner-intermediate", CODE_SIGNING)
    deep_chain = keys.path("deep-chain.pem")
    with open(deep_chain, "wb") as out:
        for part in (deep_leaf[0], keys.path("inner-intermediate.crt"), keys.path("server-intermediate.crt")):
            with open(part, "rb") as f:
                out.write(f.read())
    _, other_key = keys.issue("other", "intermediate", CODE_SIGNING)
    expired = keys.issue("expired", "intermediate", CODE_SIGNING, days=(-3, -1))
    future = keys.issue("future", "intermediate", CODE_SIGNING, days=(1, 3))
    server_only = keys.issue("server", "intermediate", SERVER_ONLY)
    individual = keys.issue("individual", "intermediate", INDIVIDUAL_ONLY)
    no_signature = keys.issue("encipher", "intermediate", "basicConstraints=critical,CA:FALSE\n"
                              "keyUsage=critical,keyEncipherment\nextendedKeyUsage=codeSigning\n")
    non_repudiation = keys.issue("non-repudiation", "intermediate", "basicConstraints=critical,CA:FALSE\n"
                                 "keyUsage=critical,nonRepudiation\nextendedKeyUsage=codeSigning\n")
    ca_signer = keys.issue("ca-signer", "intermediate", "basicConstraints=critical,CA:TRUE\n"
                           "extendedKeyUsage=codeSigning\n")
    small = keys.issue("small", "intermediate", CODE_SIGNING, bits=1024)
    small_named_big = keys.issue("Public-Key: (4096 bit)", "intermediate", CODE_SIGNING, bits=1024)
    der_cert, der_key = keys.issue("der", "intermediate", CODE_SIGNING, password=PASSWORD, key_form="DER")
    bundle = keys.path("signer.p12")
    openssl("pkcs12", "-export", "-in", cert, "-inkey", key, "-passin", "stdin", "-passout", "pass:", "-out", bundle,
            secret=PASSWORD + b"\n")
    pipe = keys.path("key.fifo")
    os.mkfifo(pipe)
    empty_ca, der_ca = keys.path("empty.pem"), keys.path("root.der")
    open(empty_ca, "w").close()
    openssl("x509", "-in", keys.root, "-outform", "DER", "-out", der_ca)

    def own(pair, **more):
        return dict({"STEWMGR_SIGN_CERT": keys.chain(os.path.basename(pair[0]), pair[0]), "STEWMGR_SIGN_KEY": pair[1],
                     "STEWMGR_SIGN_CA": keys.root}, **more)

    def chained(pair, intermediate):
        return {"STEWMGR_SIGN_CERT": keys.chain(os.path.basename(pair[0]), pair[0], keys.path(intermediate)),
                "STEWMGR_SIGN_KEY": pair[1], "STEWMGR_SIGN_CA": keys.root}

    return [
        ("a missing certificate file", dict(signing_ok, STEWMGR_SIGN_CERT=cert + ".missing"), "no such file"),
        ("a wrong password", dict(signing_ok, STEWMGR_SIGN_PASSWORD=b"wrong horse"), "cannot read the private key"),
        ("no password for a key that has one", dict(signing_ok, STEWMGR_SIGN_PASSWORD=b""),
         "cannot read the private key"),
        ("a password with a line break", dict(signing_ok, STEWMGR_SIGN_PASSWORD=PASSWORD + b"\nx"),
         "holds a line break"),
        ("a key that is not the certificate's", dict(signing_ok, STEWMGR_SIGN_KEY=other_key, STEWMGR_SIGN_PASSWORD=b""),
         "does not match the key"),
        ("a key without its certificate", {"STEWMGR_SIGN_KEY": key}, "STEWMGR_SIGN_CERT is not set"),
        ("a key that is a folder", dict(signing_ok, STEWMGR_SIGN_KEY=keys.folder), "is a directory"),
        ("a key that is a named pipe", dict(signing_ok, STEWMGR_SIGN_KEY=pipe), "is not a regular file"),
        ("a PKCS #12 bundle for a key", dict(signing_ok, STEWMGR_SIGN_KEY=bundle, STEWMGR_SIGN_PASSWORD=b""),
         "is a PKCS #12 bundle"),
        ("an expired certificate", own(expired), "(CN = stewmgr test expired) expired on"),
        ("a certificate not valid yet", own(future), "is not valid before"),
        ("a certificate for servers only", own(server_only), "not meant for code signing"),
        ("a certificate for individual code signing only", own(individual),
         "extended key usages: 1.3.6.1.4.1.311.2.1.21; codeSigning"),
        ("a CA certificate", {"STEWMGR_SIGN_CERT": keys.root, "STEWMGR_SIGN_KEY": keys.path("root.key")},
         "is a CA certificate"),
        ("a CA certificate for code signing, without key usage", own(ca_signer), "is a CA certificate"),
        ("a key usage without digitalSignature", own(no_signature), "does not include digitalSignature"),
        ("a key usage of nonRepudiation alone", own(non_repudiation), "does not include digitalSignature"),
        ("an RSA key of 1024 bits", own(small), "(CN = stewmgr test small) has an RSA key of 1024 bits"),
        ("an RSA key of 1024 bits, named Public-Key: (4096 bit)", own(small_named_big), "an RSA key of 1024 bits"),
        ("an encrypted DER key", dict(own((der_cert, der_key)), STEWMGR_SIGN_PASSWORD=PASSWORD), "encrypted DER key"),
        ("no certificate although one is required", {"STEWMGR_SIGN_REQUIRED": "1"}, "STEWMGR_SIGN_REQUIRED is 1"),
        ("no timestamp server although signing is required", dict(signing_ok, STEWMGR_SIGN_REQUIRED="1"),
         "STEWMGR_SIGN_REQUIRED is 1 but no timestamp server is given (STEWMGR_SIGN_TIMESTAMP_URL)"),
        ("an empty timestamp server (a variable the workflow lacks) although signing is required",
         dict(signing_ok, STEWMGR_SIGN_REQUIRED="1", STEWMGR_SIGN_TIMESTAMP_URL=""),
         "STEWMGR_SIGN_REQUIRED is 1 but no timestamp server is given (STEWMGR_SIGN_TIMESTAMP_URL)"),
        ("a required setting that is not 0 or 1", {"STEWMGR_SIGN_REQUIRED": "yes"}, "'yes' is neither 1"),
        ("a chain to another root", dict(signing_ok, STEWMGR_SIGN_CA=other_root),
         "does not lead to %s: CN = stewmgr test intermediate" % other_root),
        ("a leaf without its intermediate", {"STEWMGR_SIGN_CERT": lone[0], "STEWMGR_SIGN_KEY": lone[1],
                                             "STEWMGR_SIGN_CA": keys.root},
         "does not lead to %s: CN = stewmgr test lone" % keys.root),
        ("a chain whose intermediate has expired", chained(old_leaf, "old-intermediate.crt"),
         "CN = stewmgr test old-intermediate: error 10 at 1 depth lookup: certificate has expired"),
        ("an intermediate for servers only above a code-signing leaf", chained(narrow_leaf, "server-intermediate.crt"),
         "CN = stewmgr test server-intermediate, above"),
        ("an intermediate with an RSA key of 1024 bits", chained(weak_leaf, "weak-intermediate.crt"),
         "CN = stewmgr test weak-intermediate, above"),
        ("an intermediate for servers only two links above a code-signing leaf",
         {"STEWMGR_SIGN_CERT": deep_chain, "STEWMGR_SIGN_KEY": deep_leaf[1], "STEWMGR_SIGN_CA": keys.root},
         "CN = stewmgr test server-intermediate, above"),
        ("a password and a timestamp server without a certificate",
         {"STEWMGR_SIGN_PASSWORD": PASSWORD, "STEWMGR_SIGN_TIMESTAMP_URL": server.url},
         "STEWMGR_SIGN_PASSWORD is set but no certificate is given"),
        ("a timestamp limit with a unit", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="30s"),
         "'30s' is not a whole number of seconds"),
        ("a timestamp limit in superscript", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="\u00b2"),
         "'\u00b2' is not a whole number of seconds"),
        ("a timestamp limit in fullwidth digits", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="\uff15"),
         "'\uff15' is not a whole number of seconds"),
        ("a timestamp limit of 0", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="0"),
         "'0' is not a whole number of seconds from 1"),
        ("a timestamp limit over an hour", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_SECONDS="3601"),
         "'3601' is not a whole number of seconds from 1 to 3600"),
        ("a timestamp URL without a scheme", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="not a url"),
         "'not a url' is not an http:// or https:// URL"),
        ("a timestamp URL with credentials", dict(signing_ok, STEWMGR_SIGN_TIMESTAMP_URL=server.url.replace(
            "http://", "http://user:s3cr3t-ts@")), "holds a user name or password"),
        ("a timestamp URL with credentials and a port that is no number", dict(
            signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="http://user:s3cr3t-ts@127.0.0.1:x/"),
         "holds a user name or password"),
        ("a timestamp URL with credentials and no scheme", dict(
            signing_ok, STEWMGR_SIGN_TIMESTAMP_URL="user:s3cr3t-ts@127.0.0.1/"), "holds a user name or password"),
        ("an empty CA file", dict(signing_ok, STEWMGR_SIGN_CA=empty_ca), "holds no PEM certificate"),
        ("a DER CA file", dict(signing_ok, STEWMGR_SIGN_CA=der_ca), "holds no PEM certificate"),
        ("a SOURCE_DATE_EPOCH that is not a number", {"SOURCE_DATE_EPOCH": "abc"}, "must be a whole number"),
        ("a SOURCE_DATE_EPOCH with a blank", {"SOURCE_DATE_EPOCH": "1 "}, "must be a whole number"),
        ("a negative SOURCE_DATE_EPOCH", {"SOURCE_DATE_EPOCH": "-1"}, "must be a whole number"),
        ("a SOURCE_DATE_EPOCH after 2107", {"SOURCE_DATE_EPOCH": "99999999999"}, "after 2107"),
    ]


def refusal_cases(repo, version, table):
    """Each refused setup: exit 1, its own message, one line, no traceback,
    no secret, the package published before left as it was."""
    results = []
    for label, settings, message in table:
        failures = []
        before = published(repo, version)  # each case against its own, so one failure stays one
        status, output, raw = run_release(repo, environment(settings))
        if status == 0 or message not in output:
            failures.append("exited %d, without %r:\n%s" % (status, message, output))
        if "Traceback" in output or b"s3cr3t-ts" in raw or PASSWORD in raw:
            failures.append("a traceback or a secret in the output:\n%s" % output)
        if published(repo, version) != before:
            failures.append("the package published before changed")
        results.append(("refused: %s" % label, failures))
    return results


def changed_sources_case(repo, target):
    """Unsigned, from a tree whose README.md differs from its commit and
    that holds a file never added: one warning naming README.md, and the
    copy holds the tracked files (README.md as it is now), nothing else."""
    stray = os.path.join(repo, "stray.txt")
    with open(stray, "w") as f:
        f.write("never added\n")
    said = io.StringIO()
    try:
        with contextlib.redirect_stdout(said):
            release.sources(repo, target, False, {})
    finally:
        os.remove(stray)
    failures = []
    warnings = [line for line in said.getvalue().splitlines() if "warning" in line]
    if warnings != ["release: warning: the sources differ from their commit, whose time dates the zip: M README.md"]:
        failures.append("warned %r" % warnings)
    tracked = subprocess.run(["git", "-C", repo, "ls-files", "-z"], capture_output=True, check=True).stdout
    copied = [os.path.relpath(os.path.join(folder, name), target) for folder, folders, names in os.walk(target)
              for name in names + [n for n in folders if os.path.islink(os.path.join(folder, n))]]
    if sorted(copied) != sorted(os.fsdecode(n) for n in tracked.split(b"\0") if n):
        failures.append("copied %d files, not the %d tracked%s" % (
            len(copied), tracked.count(b"\0"), " (stray.txt among them)" if "stray.txt" in copied else ""))
    with open(os.path.join(target, "README.md"), "rb") as f, open(os.path.join(repo, "README.md"), "rb") as g:
        if f.read() != g.read():
            failures.append("README.md is copied as committed, not as it is")
    return ("unsigned, a changed tree: one warning naming the file; the tracked files copied, no other", failures)


def source_cases(repo, keys, cert, key, work):
    """A tree that differs from its commit is refused when signing is
    required; sources without git need SOURCE_DATE_EPOCH."""
    results = []
    with open(os.path.join(repo, "README.md"), "a") as f:
        f.write("changed\n")
    status, output, _ = run_release(repo, environment({
        "STEWMGR_SIGN_REQUIRED": "1", "STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key,
        "STEWMGR_SIGN_PASSWORD": PASSWORD, "STEWMGR_SIGN_CA": keys.root,
        "STEWMGR_SIGN_TIMESTAMP_URL": "http://127.0.0.1:9/"}))  # never asked: the tree is refused first
    failures = [] if status != 0 and "differ from their commit: M README.md" in output else [
        "exited %d:\n%s" % (status, output)]
    results.append(("a tree that differs from its commit, signing required: refused, naming the file", failures))
    results.append(changed_sources_case(repo, os.path.join(work, "changed")))
    subprocess.run(["git", "-C", repo, "checkout", "-q", "README.md"], check=True)
    for flag in ("--assume-unchanged", "--skip-worktree"):
        subprocess.run(["git", "-C", repo, "update-index", flag, "README.md"], check=True)
        with open(os.path.join(repo, "README.md"), "a") as f:
            f.write("changed\n")
        try:
            release.sources(repo, os.path.join(work, "hidden" + flag), True, {})
            failures = ["the release went on with the changed README.md"]
        except release.ReleaseError as refused:
            failures = [] if "README.md" in str(refused) else ["refused without naming it: %s" % refused]
        subprocess.run(["git", "-C", repo, "update-index", "--no" + flag[1:], "README.md"], check=True)
        subprocess.run(["git", "-C", repo, "checkout", "-q", "README.md"], check=True)
        results.append(("a change hidden by git update-index %s, signing required: refused, naming it" % flag,
                        failures))
    hook = os.path.join(work, "slow-fsmonitor")
    with open(hook, "w") as f:
        f.write("#!/bin/sh\nsleep 2\n")
    os.chmod(hook, 0o755)
    subprocess.run(["git", "-C", repo, "config", "core.fsmonitor", hook], check=True)
    limit, release.GIT_SECONDS = release.GIT_SECONDS, 1
    try:
        release.sources(repo, os.path.join(work, "slow-git"), False, {})
        failures = ["the release went on"]
    except release.ReleaseError as refused:
        failures = [] if "did not finish within 1 s" in str(refused) else ["refused with: %s" % refused]
    except subprocess.TimeoutExpired as late:
        failures = ["not a ReleaseError (a traceback): %r" % late]
    finally:
        release.GIT_SECONDS = limit
        subprocess.run(["git", "-C", repo, "config", "--unset", "core.fsmonitor"], check=True)
    results.append(("git that does not answer in time: refused, naming it", failures))
    early = os.path.join(work, "early")
    epoch = release.sources(repo, early, False, {b"SOURCE_DATE_EPOCH": b"0"})
    results.append(("SOURCE_DATE_EPOCH=0: dated 1980-01-01, the earliest a zip holds",
                    [] if epoch == 315532800 else ["dated %d" % epoch]))
    bare = os.path.join(work, "no-git")
    shutil.copytree(repo, bare, ignore=shutil.ignore_patterns(".git", "build"))
    status, output, _ = run_release(bare, environment())
    failures = [] if status != 0 and "set SOURCE_DATE_EPOCH" in output else ["exited %d:\n%s" % (status, output)]
    results.append(("sources outside git, without SOURCE_DATE_EPOCH: refused", failures))
    return results


CLOCK_NANOSLEEP = 230  # x86-64's: where Popen.wait(timeout) sleeps between its polls


def started_builds(pid):
    """The two builds that pid started, once it waits for them (asleep in
    Popen.wait, so no longer inside starting one), else []."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        children = [int(child) for child in f.read().split()]
    try:
        with open("/proc/%d/syscall" % pid) as f:
            waiting = f.read().split()[0] == str(CLOCK_NANOSLEEP)
    except (FileNotFoundError, IndexError):
        return []
    return children if waiting and len(children) == 2 else []


def ended_release_case(repo, version):
    """SIGTERM while the release builds: it ends the builds it started,
    says so, exits 130 and publishes nothing."""
    before = published(repo, version)
    run = subprocess.Popen(["./tools/release"], cwd=repo, env=environment(), stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
    failures, children, lines = [], [], []
    try:
        for line in run.stdout:
            lines.append(line)
            if line.startswith(b"release: sources:"):
                break
        while run.poll() is None and not children:  # the builds start right after that line
            children = started_builds(run.pid)
        run.send_signal(signal.SIGTERM)
        output = b"".join(lines) + run.communicate(timeout=TIMEOUT)[0]
    finally:
        if run.poll() is None:
            run.kill()
            run.wait()
    text = output.decode("utf-8", "replace")
    if not children:
        failures.append("the release ended before its builds started:\n%s" % text)
    if run.returncode != 130 or "release: ended by SIGTERM; nothing published" not in text:
        failures.append("exited %d:\n%s" % (run.returncode, text))
    for pid in children:
        try:
            with open("/proc/%d/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                running = state != "Z" and b"cmake" in f.read()
        except FileNotFoundError:
            running = False
        if running:
            failures.append("a build it started (pid %d) still runs" % pid)
    if published(repo, version) != before:
        failures.append("the package published before changed")
    return [("SIGTERM while it builds: the builds end, exit 130, nothing published", failures)]


def signing_settings(settings):
    env = {os.fsencode(k): v if isinstance(v, bytes) else os.fsencode(v) for k, v in settings.items()}
    password = env.pop(b"STEWMGR_SIGN_PASSWORD", b"")
    return signing.read_settings(env, password)


def sign_cases(keys, server, cert, key, exe, work):
    """The signing step itself on a copy of the exe: what the timestamp
    server or time does after the checks passed."""
    replayed = keys.issue("replayed", "intermediate", CODE_SIGNING)

    def brief():
        """A certificate valid 5 s more, made when its case comes."""
        leaf, key = keys.issue("brief", "intermediate", CODE_SIGNING, days=(0, 65 / 86400))
        return dict(base, STEWMGR_SIGN_CERT=keys.chain("brief", leaf), STEWMGR_SIGN_KEY=key,
                    STEWMGR_SIGN_PASSWORD=b"", STEWMGR_SIGN_TIMESTAMP_SECONDS="60")
    base = {"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
            "STEWMGR_SIGN_CA": keys.root, "STEWMGR_SIGN_TIMESTAMP_URL": server.url,
            "STEWMGR_SIGN_TIMESTAMP_SECONDS": "3"}
    latin = keys.issue("latin", "intermediate", CODE_SIGNING, password=NOT_UTF8_PASSWORD)
    no_key_usage = keys.issue("no-key-usage", "intermediate", "basicConstraints=critical,CA:FALSE\n"
                              "extendedKeyUsage=codeSigning\n")
    unreachable = socket.socket()  # bound, never listening: a connection to it is refused
    unreachable.bind(("127.0.0.1", 0))
    cases = [
        ("a timestamp server that refuses", base, "refuse", "answered 'HTTP/1.0 500 Refused'"),
        ("a timestamp server that never answers", base, "hang", "did not answer within 3 s"),
        ("a timestamp server that cannot be reached, signing required",
         dict(base, STEWMGR_SIGN_REQUIRED="1", STEWMGR_SIGN_TIMESTAMP_URL="http://127.0.0.1:%d/"
              % unreachable.getsockname()[1]), "answer", "could not be reached"),
        ("a timestamp server that sends garbage, then trickles", base, "trickle", "did not answer within"),
        ("a timestamp server that replays an old answer",
         dict(base, STEWMGR_SIGN_CERT=keys.chain("replayed", replayed[0]), STEWMGR_SIGN_KEY=replayed[1],
              STEWMGR_SIGN_PASSWORD=b"", STEWMGR_SIGN_TIMESTAMP_SECONDS="60"), "replay", "does not verify"),
        ("a certificate that expires while it is stamped", brief, "hold7", "does not verify"),
        ("a password that is not UTF-8, no timestamp server: signed, with one warning",
         {"STEWMGR_SIGN_CERT": keys.chain("latin", latin[0]), "STEWMGR_SIGN_KEY": latin[1],
          "STEWMGR_SIGN_PASSWORD": NOT_UTF8_PASSWORD, "STEWMGR_SIGN_CA": keys.root}, None, None),
        ("a certificate without key usage (any use of its key), no timestamp server: signed, with one warning",
         {"STEWMGR_SIGN_CERT": keys.chain("no-key-usage", no_key_usage[0]), "STEWMGR_SIGN_KEY": no_key_usage[1],
          "STEWMGR_SIGN_CA": keys.root}, None, None),
    ]
    results = []
    for label, settings, mode, message in cases:
        failures = []
        folder = os.path.join(work, "sign-%d" % len(results))
        os.makedirs(folder)
        copy, signed = os.path.join(folder, "in.exe"), os.path.join(folder, "stewmgr.exe")
        shutil.copyfile(exe, copy)
        server.mode = "answer"
        server.released.clear()
        try:
            settings = settings() if callable(settings) else settings
            parsed = signing_settings(settings)
            if mode == "replay":
                server.last_reply = b""
                signing.sign(signing_settings(base), copy, os.path.join(folder, "first.exe"), "t", 0)
            not_after = signing.check(parsed)
            server.mode = "hold" if mode == "hold7" else mode or "answer"
            timer = None
            if mode == "hold7":
                timer = threading.Timer(7, server.released.set)
                timer.start()
            lines = signing.sign(parsed, copy, signed, "t", not_after)
            if message is not None:
                failures.append("signed: %r" % lines)
            elif len(lines) != 2 or "no timestamp server" not in lines[1]:
                failures.append("not one warning saying when the signature ends: %r" % lines)
        except signing.SigningError as refused:
            if message is None or message not in str(refused):
                failures.append("refused with %r, not %r" % (str(refused), message))
            if os.path.exists(signed):
                failures.append("a signed exe was left")
        finally:
            server.released.set()
            server.mode = "answer"
        results.append(("signing: %s" % label, failures))
    unreachable.close()
    return results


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


def fresh_publication(work, label):
    folder = os.path.join(work, label, "package")
    os.makedirs(os.path.dirname(folder))
    package.publish(folder, "p.zip", OLD, COMMIT_TIME)
    return folder


def full_disk_cases(work):
    """A write that fails with ENOSPC at the n-th call, for every n until
    publication succeeds: each fails by name, the old package stays whole."""
    failures = []
    real_write = os.write
    n = 0
    while True:
        n += 1
        folder = fresh_publication(work, "full-%d" % n)
        calls = [0]

        def write(fd, data, calls=calls, n=n):
            calls[0] += 1
            if calls[0] == n:
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            return real_write(fd, data)
        os.write = write
        try:
            package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
            break
        except package.PackageError as refused:
            if "No space left on device" not in str(refused):
                failures.append("write %d: %s" % (n, refused))
        finally:
            os.write = real_write
        files, beside = publish_state(folder)
        if not whole(files, "p.zip", OLD) or beside:
            failures.append("after ENOSPC at write %d: %r, beside it %r" % (n, sorted(files), beside))
    if n == 1:
        failures.append("no write was made")
    return [("ENOSPC at each of %d writes: 'No space left on device', the old package whole" % (n - 1), failures)]


KILLED = ((os, "write"), (os, "fsync"), (os, "rename"), (os, "mkdir"), (os, "open"), (os, "remove"),
          (os, "rmdir"), (os, "unlink"), (package, "exchange"))


def kill_at(n):
    """In a child: SIGKILL before the n-th call of any of KILLED."""
    count = [0]
    for module, name in KILLED:
        real = getattr(module, name)

        def wrapped(*args, real=real, **kwargs):
            count[0] += 1
            if count[0] == n:
                os.kill(os.getpid(), signal.SIGKILL)
            return real(*args, **kwargs)
        setattr(module, name, wrapped)


def killed_cases(work):
    """SIGKILL before the n-th file-system call of publication, for every n:
    the old package or the whole new one; the next run publishes."""
    failures = []
    n = 0
    while True:
        n += 1
        folder = fresh_publication(work, "killed-%d" % n)
        child = os.fork()
        if child == 0:
            try:
                kill_at(n)
                package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
            finally:
                os._exit(0)
        status = os.waitpid(child, 0)[1]
        files, _ = publish_state(folder)
        if not (whole(files, "p.zip", OLD) or whole(files, "p.zip", package_files())):
            failures.append("killed at call %d: the package folder holds %r" % (n, sorted(files)))
        package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
        files, beside = publish_state(folder)
        if not whole(files, "p.zip", package_files()) or beside:
            failures.append("after a run killed at call %d, the next left %r beside it" % (n, beside))
        if os.WIFEXITED(status):
            break
    return [("killed before each of %d file-system calls: the old package or the new one, never part" % (n - 1),
             failures)]


def flushed_case(work):
    """Publication flushes the zip, its .sha256 and their folder before the
    rename that publishes them, and the folder that holds the package after
    it: a first package (a plain rename) and a second (in place of the first)."""
    failures = []
    folder = os.path.join(work, "flushed", "package")
    os.makedirs(os.path.dirname(folder))
    real_fsync, real_rename, real_exchange = os.fsync, os.rename, package.exchange
    for run in ("first", "second"):
        events = []

        def fsync(fd):
            events.append(("fsync", os.readlink("/proc/self/fd/%d" % fd)))
            return real_fsync(fd)

        def rename(source, target, *args, **kwargs):
            events.append(("rename", os.path.realpath(target)))
            return real_rename(source, target, *args, **kwargs)

        def exchange(new, old):
            events.append(("rename", os.path.realpath(old)))
            return real_exchange(new, old)
        os.fsync, os.rename, package.exchange = fsync, rename, exchange
        try:
            package.publish(folder, "p.zip", package_files() if run == "first" else OLD, COMMIT_TIME)
        finally:
            os.fsync, os.rename, package.exchange = real_fsync, real_rename, real_exchange
        final, partial = os.path.realpath(folder), os.path.realpath(folder) + ".partial"
        published_at = next((i for i, event in enumerate(events) if event == ("rename", final)), None)
        if published_at is None:
            failures.append("%s package: no rename to %s among %r" % (run, final, events))
            continue
        before, after = events[:published_at], events[published_at + 1:]
        for path in (os.path.join(partial, "p.zip"), os.path.join(partial, "p.zip.sha256"), partial):
            if ("fsync", path) not in before:
                failures.append("%s package: %s is not flushed before it is published: %r" % (run, path, events))
        if ("fsync", os.path.dirname(final)) not in after:
            failures.append("%s package: %s is not flushed after the rename: %r" % (run, os.path.dirname(final),
                                                                                    events))
    return [("publication flushes the zip, its .sha256 and their folder, then renames, then flushes the parent",
             failures)]


def stale_lock_case(work):
    """A lock whose holder was killed does not block."""
    top = os.path.join(work, "lock")
    child = subprocess.Popen([sys.executable, "-c", "import sys, time\nfrom stewtools import release\n"
                              "release.lock(sys.argv[1])\nprint('held', flush=True)\ntime.sleep(300)", top],
                             stdout=subprocess.PIPE)
    failures = []
    if child.stdout.readline() != b"held\n":
        failures.append("the holder did not take the lock")
    failures += lock_refused(top, "while its holder ran")
    child.kill()
    child.wait()
    failures += lock_free(top, "after its holder was killed")
    return [("a lock is refused while held and free once its holder is killed", failures)]


def lock_refused(top, when):
    """What is wrong unless the lock of top is refused as held."""
    try:
        os.close(release.lock(top))
        return ["the lock was taken %s" % when]
    except release.ReleaseError as refused:
        return [] if "another release is running" in str(refused) else [str(refused)]


def lock_free(top, when):
    """What is wrong unless the lock of top can be taken."""
    try:
        os.close(release.lock(top))
        return []
    except release.ReleaseError as refused:
        return ["%s: %s" % (when, refused)]


ORPHANED_BUILD = """import sys
from stewtools import release
held = release.lock(sys.argv[1])
release.run_together([["sh", "-c", 'echo $$ > "$0.new" && mv "$0.new" "$0" && exec sleep 300', sys.argv[2]]],
                     [sys.argv[3]], held)
"""


def running(pid):
    """Whether a process that is not ours runs: gone, or a zombie that no
    one has reaped yet (its files closed), it does not."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def orphaned_build_case(work):
    """A release killed while it builds leaves its builds running in the
    folders the next run would clear: they hold the lock until they end."""
    top, marker = os.path.join(work, "orphans"), os.path.join(work, "orphan.pid")
    os.makedirs(top)
    child = subprocess.Popen([sys.executable, "-c", ORPHANED_BUILD, top, marker, os.path.join(top, "build.log")])
    failures = []
    try:
        while not os.path.exists(marker) and child.poll() is None:
            time.sleep(0.05)
    finally:
        child.kill()
        child.wait()
    if not os.path.exists(marker):
        return [("a killed release's builds hold the lock", ["the build never started"])]
    with open(marker) as f:
        orphan = int(f.read())
    failures += lock_refused(top, "while the killed run's build still ran")
    os.kill(orphan, signal.SIGKILL)
    while running(orphan):
        time.sleep(0.05)
    failures += lock_free(top, "after the build ended")
    return [("a killed release's builds hold the lock until they end", failures)]


ENDED_SIGNER = """import sys
from stewtools import children, signing
children.end_on_signals()
env = {k.encode(): v.encode() for k, v in zip(sys.argv[1::2], sys.argv[2::2])}
settings = signing.read_settings(env, b"")
try:
    signing.sign(settings, "in.exe", "stewmgr.exe", "t", signing.check(settings))
except children.Ended:
    sys.exit(143)
"""


def held_signal_case():
    """A signal while a program is being started ends the release only once
    the program is on record, so that the release ends it too."""
    previous = {number: signal.getsignal(number) for number in children.ENDING}
    children.end_on_signals()
    recorded = []
    try:
        with children.starting():
            os.kill(os.getpid(), signal.SIGTERM)
            recorded.append("the program")
        failures = ["the signal did not end the release"]
    except children.Ended:
        failures = [] if recorded else ["the signal ended the release before the program was on record"]
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    return [("a SIGTERM while a program is being started waits until it is on record", failures)]


def ended_signing_case(keys, server, exe, work):
    """SIGTERM while osslsigncode waits for the timestamp server ends
    osslsigncode too, and leaves no signed exe."""
    leaf, key = keys.issue("ended", "intermediate", CODE_SIGNING)
    folder = os.path.join(work, "ended")
    os.makedirs(folder)
    shutil.copyfile(exe, os.path.join(folder, "in.exe"))
    settings = ["STEWMGR_SIGN_CERT", keys.chain("ended", leaf), "STEWMGR_SIGN_KEY", key, "STEWMGR_SIGN_CA", keys.root,
                "STEWMGR_SIGN_TIMESTAMP_URL", server.url, "STEWMGR_SIGN_TIMESTAMP_SECONDS", "600"]
    server.released.clear()
    server.mode = "hang"
    before = server.requests
    signer = subprocess.Popen([sys.executable, "-c", ENDED_SIGNER, *settings], cwd=folder)
    failures, children = [], []
    try:
        if not server.asked_since(before, signer):
            signer.wait(timeout=TIMEOUT)
            return [("SIGTERM while waiting for the timestamp server: osslsigncode never asked it (the signer "
                     "exited %d)" % signer.returncode, ["no request came"])]
        with open("/proc/%d/task/%d/children" % (signer.pid, signer.pid)) as f:
            children = [int(pid) for pid in f.read().split()]
        signer.send_signal(signal.SIGTERM)
        signer.wait(timeout=TIMEOUT)
    finally:
        if signer.poll() is None:
            signer.kill()
        server.released.set()
        server.mode = "answer"
    for pid in children:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    failures.append("osslsigncode (pid %d) still runs" % pid)
                    os.kill(pid, signal.SIGKILL)
        except FileNotFoundError:
            pass
    if signer.returncode != 143 or not children:
        failures.append("the signer exited %d with %d children" % (signer.returncode, len(children)))
    if sorted(os.listdir(folder)) != ["in.exe"]:
        failures.append("left %r" % sorted(os.listdir(folder)))
    return [("SIGTERM while waiting for the timestamp server ends osslsigncode too, no signed exe", failures)]


def full_disk_signing_case(keys, cert, key, exe, work):
    """osslsigncode failing on a full disk is reported as a full disk, not
    as a certificate or timestamp problem (the disk's free space as
    statvfs reports it, set to none)."""
    folder = os.path.join(work, "full-signing")
    os.makedirs(folder)
    shutil.copyfile(exe, os.path.join(folder, "in.exe"))
    settings = signing_settings({"STEWMGR_SIGN_CERT": cert, "STEWMGR_SIGN_KEY": key, "STEWMGR_SIGN_PASSWORD": PASSWORD,
                                 "STEWMGR_SIGN_CA": keys.root})
    real_statvfs = os.statvfs
    os.statvfs = lambda path: os.statvfs_result((4096, 4096, 1000, 0, 0, 1000, 0, 0, 0, 255))
    try:
        signing.sign(settings, os.path.join(folder, "in.exe"), os.path.join(folder, "gone", "stewmgr.exe"), "t", 0)
        failures = ["signed"]
    except signing.SigningError as refused:
        failures = [] if "no space left on device" in str(refused) else [str(refused)]
    finally:
        os.statvfs = real_statvfs
    return [("osslsigncode failing on a full disk: 'no space left on device'", failures)]


# (what reads back other bytes, which write is changed, the byte changed,
# what the refusal may say)
CORRUPTED = [
    ("a zip", lambda data: len(data) > 100, 100, ("read back", "not the one checked", "CRC")),
    ("a .sha256", lambda data: data.endswith(b"  p.zip\n"), 0, ("does not hold the zip's SHA-256",)),
]


def corrupt_write_cases(work):
    """A write that stores other bytes than it was given is caught when the
    package is read back: refused, the old package whole."""
    return [corrupt_write_case(work, *row) for row in CORRUPTED]


def corrupt_write_case(work, label, changed, at, messages):
    folder = fresh_publication(work, "corrupt-%s" % label.split()[-1].strip("."))
    real_write = os.write

    def write(fd, data):
        data = bytes(data)
        return real_write(fd, data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]) if changed(data) else \
            real_write(fd, data)
    os.write = write
    failures = []
    try:
        package.publish(folder, "p.zip", package_files(), COMMIT_TIME)
        failures.append("published")
    except package.PackageError as refused:
        if not any(message in str(refused) for message in messages):
            failures.append(str(refused))
    finally:
        os.write = real_write
    files, beside = publish_state(folder)
    if not whole(files, "p.zip", OLD) or beside:
        failures.append("left %r, beside it %r" % (sorted(files), beside))
    return ("%s that reads back other bytes is not published" % label, failures)


def reproducible_check_case(work, exe):
    """Two builds that differ by one byte fail the release, at that offset."""
    other = os.path.join(work, "other.exe")
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    data[0x88] ^= 1
    with open(other, "wb") as f:
        f.write(data)
    try:
        release.compare(exe, other)
        failures = ["two different exes pass"]
    except release.ReleaseError as refused:
        failures = [] if "differ from offset 0x88" in str(refused) else [str(refused)]
    return [("builds that differ fail the reproducibility check, naming the offset", failures)]


def image_check_case(source, work, exe, version):
    """An exe that fails the image check (cut short) stops the release,
    naming the exe, with the check's own line on stderr."""
    cut = os.path.join(work, "cut-short.exe")
    with open(exe, "rb") as f:
        data = f.read()
    with open(cut, "wb") as f:
        f.write(data[:-512])
    facts = {"version": version, "company": "c", "product": "p", "description": "d"}
    real_stderr, sys.stderr = sys.stderr, io.StringIO()
    try:
        release.image_check(source, facts, cut, signed=False)
        failures = ["the release goes on with an exe cut short"]
    except release.ReleaseError as refused:
        failures = [] if "the image check fails on %s" % cut in str(refused) else [str(refused)]
    finally:
        said, sys.stderr = sys.stderr.getvalue(), real_stderr
    if "cut short" not in said:
        failures.append("the image check's own line is not shown: %r" % said)
    return [("an exe that fails the image check stops the release, with the check's line", failures)]


def rehearse_case(source, work, version):
    """tests/release/rehearse.py, the workflow's signed rehearsal, run from
    a committed copy: its release is made in a clone under OUTDIR, so that
    the copy's own build/release/package stays as it was; OUTDIR then holds
    the package, the root and the keys, its other files kept and an
    earlier run's package replaced.  From a tree whose tracked files differ
    from their commit it refuses, naming the file, and clones nothing."""
    repo = make_repository(source, os.path.join(work, "rehearsed"))
    own = os.path.join(repo, "build", "release", "package")
    os.makedirs(own)
    with open(os.path.join(own, "the tree's own"), "w") as f:
        f.write("left alone\n")
    out = os.path.join(work, "rehearsal")
    os.makedirs(os.path.join(out, "package"))
    for name in ("kept", os.path.join("package", "an earlier run's")):
        with open(os.path.join(out, name), "w") as f:
            f.write("before\n")
    script = os.path.join(repo, "tests", "release", "rehearse.py")
    # OUTDIR as the workflow gives it: relative to where it runs.
    done = subprocess.run([sys.executable, script, os.path.basename(out)], cwd=work, env=environment(), capture_output=True,
                          timeout=TIMEOUT, check=False)
    said = (done.stdout + done.stderr).decode("utf-8", "replace")
    zip_name = "stewmgr-%s-win64.zip" % version
    failures = []
    if done.returncode != 0:
        failures.append("exited %d:\n%s" % (done.returncode, said))
    if sorted(os.listdir(os.path.join(repo, "build", "release"))) != ["package"] or os.listdir(own) != [
            "the tree's own"]:
        failures.append("the copy's own build/release was touched: %s" % sorted(os.listdir(own)))
    for name, wanted in (("package", [zip_name, zip_name + ".sha256"]), (".", ["checkout", "kept", "keys", "package",
                                                                             "root.crt"])):
        folder = os.path.join(out, name)
        found = sorted(os.listdir(folder)) if os.path.isdir(folder) else "nothing"
        if found != wanted:
            failures.append("%s holds %s, not %s" % (os.path.join(out, name), found, wanted))
    results = [("rehearse.py: a signed release in a clone under its folder, the tree's build/release left alone",
                failures)]
    with open(os.path.join(repo, "README.md"), "a") as f:
        f.write("changed\n")
    shutil.rmtree(out)
    done = subprocess.run([sys.executable, script, out], cwd=work, env=environment(), capture_output=True,
                          timeout=TIMEOUT, check=False)
    said = (done.stdout + done.stderr).decode("utf-8", "replace")
    failures = []
    if done.returncode != 1 or "rehearse: tracked files differ from their commit" not in said or \
            "README.md" not in said:
        failures.append("exited %d:\n%s" % (done.returncode, said))
    if os.path.exists(os.path.join(out, "checkout")):
        failures.append("it cloned the tree all the same")
    results.append(("rehearse.py: a tree that differs from its commit refused, naming the file", failures))
    return results


def main():
    source, work, exe, version = sys.argv[1:5]
    programs.require("check_release.py", "git", "openssl", "osslsigncode", "strace",
                     *(["setpriv"] if os.geteuid() == 0 else []))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    keys = Keys(os.path.join(work, "keys"))
    leaf, key = keys.issue("signer", "intermediate", LEAF_EXTENSIONS + "extendedKeyUsage=codeSigning\n",
                           password=PASSWORD)
    cert = keys.chain("signer", leaf)
    server = TimestampServer(keys)
    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            signed_repo = make_repository(source, os.path.join(work, "signed"))
            signed = pool.submit(signed_run, signed_repo, version, keys, server, cert, key, work)
            plain, unsigned = unsigned_runs(work, source, version, exe)
            results += unsigned
            results += signed.result()
        # The refusals stop before signing, so they run beside the signing
        # cases; their certificates are made first (openssl ca keeps one
        # database per issuer).
        table = refusal_table(keys, server, cert, key, work)
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            refused = pool.submit(lambda: refusal_cases(plain, version, table) +
                                  source_cases(plain, keys, cert, key, work) + ended_release_case(plain, version))
            signed_only = pool.submit(lambda: sign_cases(keys, server, cert, key, exe, work) +
                                      ended_signing_case(keys, server, exe, work))
            results += refused.result() + signed_only.result()
        results += full_disk_signing_case(keys, cert, key, exe, work)
        results += full_disk_cases(work)
        results += killed_cases(work)
        results += flushed_case(work)
        results += stale_lock_case(work)
        results += held_signal_case()
        results += orphaned_build_case(work)
        results += corrupt_write_cases(work)
        results += reproducible_check_case(work, exe)
        results += image_check_case(source, work, exe, version)
        results += rehearse_case(source, work, version)
    finally:
        server.close()
    failed = 0
    for label, failures in results:
        print("%s release: %s" % ("FAIL" if failures else "ok  ", label))
        for failure in failures:
            print("     " + failure.replace("\n", "\n     "))
        failed += bool(failures)
    print("%d passed, %d failed" % (len(results) - failed, failed))
    if not failed:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
