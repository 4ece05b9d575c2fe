"""The sources' copy: the tracked files as git lists them, or the
commit's own blobs, each hashed again against its id; links that lead out
of the copy refused; the time that dates the zip."""
import hashlib
import os
import re
import shutil
import subprocess
import time

from stewtools.release import ReleaseError, children, clean_environment, package, say

GIT_SECONDS = 60


def git(root, *args, stdin=None):
    """git in root, following no replacement (refs/replace) of an object:
    each reads the commit's own objects."""
    env = dict(clean_environment(), GIT_NO_REPLACE_OBJECTS=b"1")
    try:
        return children.run(
            ["git", "--no-replace-objects", "-C", root, *args], stdin=stdin, timeout=GIT_SECONDS, env=env
        )
    except subprocess.TimeoutExpired:
        raise ReleaseError(
            "git %s did not finish within %d s in %s" % (args[0], GIT_SECONDS, os.path.abspath(root))
        ) from None


def tracked_files(root):
    """(files, commit time, changed files, commit id) of the repository at
    root, or None when root is not a repository's top (or git is not
    installed)."""
    try:
        top = git(root, "rev-parse", "--show-toplevel")
    except FileNotFoundError:
        return None
    if top.returncode != 0:
        if b"not a git repository" in top.stderr:
            return None
        raise ReleaseError(
            "git cannot read the repository in %s: %s"
            % (os.path.abspath(root), top.stderr.decode("utf-8", "replace").strip())
        )
    if os.path.realpath(os.fsdecode(top.stdout.strip())) != os.path.realpath(root):
        return None
    # A user's log.showSignature would put gpg's lines before the format's.
    when = git(root, "log", "-1", "--no-show-signature", "--format=%H %ct", "HEAD")
    if when.returncode != 0:
        raise ReleaseError(
            "git has no commit in %s: %s" % (os.path.abspath(root), when.stderr.decode("utf-8", "replace").strip())
        )
    commit, seconds = when.stdout.split()
    listed = git(root, "ls-files", "-v", "-z")
    changed = git(root, "status", "--porcelain", "--untracked-files=no")
    # Each line is a tag, a blank and the name; git status does not look at
    # a file marked assume-unchanged (a lower-case tag) or skip-worktree (S).
    entries = [(entry[:1], os.fsdecode(entry[2:])) for entry in listed.stdout.split(b"\0") if entry]
    hidden = [
        "%s (git update-index --%s: git does not compare it)"
        % (name, "skip-worktree" if tag == b"S" else "assume-unchanged")
        for tag, name in entries
        if tag == b"S" or tag.islower()
    ]
    said = changed.stdout.decode("utf-8", "replace").splitlines()
    named = {line[3:] for line in said}
    differ = [
        "%s (%s)" % (name, why or "its bytes are not the index's: git status trusts its stat cache")
        for name, why in content_changes(root)
        if name not in named
    ]
    return ([name for _, name in entries], int(seconds), said + hidden + differ, commit.decode())


def blob_id(content, object_id):
    """The id git gives a blob of content, in the hash of object_id (SHA-1
    or SHA-256 by its length)."""
    digest = hashlib.sha256 if len(object_id) == 64 else hashlib.sha1
    return digest(b"blob %d\0" % len(content) + content).hexdigest().encode()


def content_changes(root):
    """[(name, why or None)] of the tracked files whose bytes in the working
    tree are not those of their index entry, compared by hash (git
    hash-object, with the checkout's filters), not by git's stat cache.
    A file whose bytes are the blob's and that the filters change (CR LF
    committed where .gitattributes says eol=lf) says so."""
    listed = git(root, "ls-files", "-s", "-z")
    files, links = [], []
    for entry in listed.stdout.split(b"\0"):
        if entry:
            info, name = entry.split(b"\t", 1)
            mode, blob, _ = info.split()
            path = os.path.join(os.fsencode(root), name)
            if mode == b"120000":
                if not os.path.islink(path) or blob_id(os.readlink(path), blob) != blob:
                    links.append(os.fsdecode(name))
            elif mode != b"160000":
                files.append((os.fsdecode(name), blob))
    present = [(name, blob) for name, blob in files if os.path.isfile(os.path.join(root, name))]
    hashed = git(root, "hash-object", "--stdin-paths", stdin=b"".join(os.fsencode(name) + b"\n" for name, _ in present))
    if hashed.returncode != 0:
        raise ReleaseError(
            "git cannot hash the working files in %s: %s"
            % (os.path.abspath(root), hashed.stderr.decode("utf-8", "replace").strip())
        )
    ids = hashed.stdout.split()
    changed = []
    for (name, blob), found in zip(present, ids):
        if found != blob:
            with open(os.path.join(root, name), "rb") as f:
                same = blob_id(f.read(), blob) == blob
            changed.append(
                (
                    name,
                    "its committed bytes are the file's, but .gitattributes converts them (line "
                    "endings, say): commit it converted, git add --renormalize"
                    if same
                    else None,
                )
            )
    return (
        [(name, None) for name in links]
        + changed
        + [(name, None) for name, _ in files if not os.path.isfile(os.path.join(root, name))]
    )


def tree_id(listing, like):
    """The id of the tree that listing, git ls-tree -r -t's [(mode, kind,
    id, path)], describes, in the hash of the id like; each folder's tree
    made from what is listed in it, as git writes a tree object."""
    digest = hashlib.sha256 if len(like) == 64 else hashlib.sha1
    inside = {b"": []}
    for mode, kind, oid, path in listing:
        folder, _, name = path.rpartition(b"/")
        inside.setdefault(folder, []).append((mode.lstrip(b"0"), kind, oid, name, path))
        if kind == b"tree":
            inside.setdefault(path, [])

    def made(folder):
        rows = sorted(inside[folder], key=lambda row: row[3] + (b"/" if row[1] == b"tree" else b""))
        body = b"".join(
            mode + b" " + name + b"\0" + bytes.fromhex((made(path) if kind == b"tree" else oid).decode())
            for mode, kind, oid, name, path in rows
        )
        return digest(b"tree %d\0" % len(body) + body).hexdigest().encode()

    return made(b"")


def copy_commit(root, commit, target):
    """Writes the files of commit into target, each from its blob: the
    commit's own bytes, whatever the working tree holds meanwhile."""
    listed = git(root, "ls-tree", "-r", "-t", "-z", "--full-tree", commit)
    tree = git(root, "rev-parse", "--verify", "%s^{tree}" % commit)
    if listed.returncode != 0 or tree.returncode != 0:
        raise ReleaseError(
            "git cannot list commit %s in %s: %s"
            % (commit, os.path.abspath(root), (listed.stderr + tree.stderr).decode("utf-8", "replace").strip())
        )
    entries, listing = [], []
    for entry in listed.stdout.split(b"\0"):
        if entry:
            info, name = entry.split(b"\t", 1)
            mode, kind, blob = info.split()
            listing.append((mode, kind, blob, name))
            if kind == b"tree":
                continue
            if kind != b"blob":
                raise ReleaseError(
                    "%s in commit %s is a %s, not a file: the release copies files alone"
                    % (os.fsdecode(name), commit, kind.decode())
                )
            entries.append((mode, blob, os.fsdecode(name)))
    if tree_id(listing, tree.stdout.strip()) != tree.stdout.strip():
        raise ReleaseError(
            "git ls-tree lists other files than commit %s's tree %s holds (%s)"
            % (commit, tree.stdout.strip().decode(), children.program("git"))
        )
    read = git(root, "cat-file", "--batch", stdin=b"".join(blob + b"\n" for _, blob, _ in entries))
    if read.returncode != 0:
        raise ReleaseError(
            "git cannot read the blobs of commit %s in %s: %s"
            % (commit, os.path.abspath(root), read.stderr.decode("utf-8", "replace").strip())
        )
    data, at = read.stdout, 0
    for mode, blob, name in entries:
        end = data.index(b"\n", at)
        header = data[at:end].split()
        if header[:2] != [blob, b"blob"]:
            raise ReleaseError("git cat-file answered %r for %s in %s" % (data[at:end], name, commit))
        size = int(header[2])
        content, at = data[end + 1 : end + 1 + size], end + 2 + size
        if blob_id(content, blob) != blob:
            raise ReleaseError(
                "git cat-file gave bytes for %s in commit %s that do not hash to its blob %s"
                % (name, commit, blob.decode())
            )
        path = os.path.join(target, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if mode == b"120000":
            os.symlink(content, path)
        else:
            try:
                fd = os.open(
                    path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o755 if mode == b"100755" else 0o644
                )
                with open(fd, "wb") as f:
                    f.write(content)
            except OSError as wrong:
                raise OSError(wrong.errno, wrong.strerror, path) from None


def all_files(root):
    skip = {os.path.join(root, "build"), os.path.join(root, ".git")}
    for folder, names, files in os.walk(root):
        names[:] = [n for n in names if os.path.join(folder, n) not in skip and n != "__pycache__"]
        for name in files + [n for n in names if os.path.islink(os.path.join(folder, n))]:
            yield os.path.relpath(os.path.join(folder, name), root)


def copy_tree(root, files, target):
    for name in files:
        source, copy = os.path.join(root, name), os.path.join(target, name)
        if not os.path.lexists(source):
            continue  # removed in the working tree: named among the changes
        os.makedirs(os.path.dirname(copy), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), copy)
        elif os.path.isdir(source):  # git lists a submodule as one name
            raise ReleaseError("%s is a submodule, not a file: the release copies files alone" % name)
        else:
            copy_file(source, copy)


def copy_file(source, copy):
    """Copies a file with its mode; an error names the copy."""
    try:
        shutil.copyfile(source, copy)
        shutil.copymode(source, copy)
    except OSError as wrong:
        raise OSError(wrong.errno, wrong.strerror, copy) from None


def check_links(target):
    """Raises ReleaseError for a link in the copy at target that leads out
    of it (absolute, up past its top, or through a link that does):
    the build would read a file that is not among the sources, the
    checkout's untracked files or the machine's."""
    top = os.path.realpath(target)
    for folder, folders, files in os.walk(target):
        for name in folders + files:
            path = os.path.join(folder, name)
            if os.path.islink(path) and not (os.path.realpath(path) + os.sep).startswith(top + os.sep):
                raise ReleaseError(
                    "%s is a symbolic link to %s, outside the sources: the release builds from its "
                    "files alone" % (os.path.relpath(path, target), os.readlink(path))
                )


def source_date(environ):
    """SOURCE_DATE_EPOCH, checked; None when it is not set."""
    text = environ.get(b"SOURCE_DATE_EPOCH")
    if text is None:
        return None
    if not re.fullmatch(rb"(0|[1-9][0-9]*)", text):
        raise ReleaseError(
            "SOURCE_DATE_EPOCH is %r: it must be a whole number of seconds since 1970-01-01 UTC" % os.fsdecode(text)
        )
    return int(text)


def tags_at(root, commit):
    """The names of the tags that point at commit, annotated or not (a
    shallow clone may have none, or hold an annotated tag as a plain one)."""
    listed = git(root, "tag", "--points-at", commit)
    if listed.returncode != 0:
        raise ReleaseError(
            "git cannot list the tags of commit %s in %s: %s"
            % (commit, os.path.abspath(root), listed.stderr.decode("utf-8", "replace").strip())
        )
    return os.fsdecode(listed.stdout).split()


def sources(root, target, required, environ, signed=None, made=None):
    """Copies the sources to target; the time that dates the zip.  A
    signed release (signed, which signing required implies) is built from
    the commit's own bytes and refuses a tree that differs from it.  made,
    a dict, is given what the copy was made from, read before it: the
    commit ("commit", None outside git), the tags at it ("tags") and
    whether the sources differ from it ("changed")."""
    made = {} if made is None else made
    made.update(commit=None, tags=[], changed=False)
    signed = required if signed is None else signed or required
    allow_no_git = environ.get(b"STEWMGR_SIGN_ALLOW_NO_GIT", b"0")
    if allow_no_git not in (b"0", b"1"):
        raise ReleaseError(
            "STEWMGR_SIGN_ALLOW_NO_GIT: %r is neither 1 (sign sources outside git) nor 0" % os.fsdecode(allow_no_git)
        )
    found = tracked_files(root)
    epoch = source_date(environ)
    if found is None:
        if required and allow_no_git != b"1":
            raise ReleaseError(
                "STEWMGR_SIGN_REQUIRED is 1 and %s is not a git repository (or git is not "
                "installed), so no commit says which bytes are signed: release from a clone, or "
                "set STEWMGR_SIGN_ALLOW_NO_GIT=1" % os.path.abspath(root)
            )
        if epoch is None:
            raise ReleaseError(
                "%s is not a git repository (or git is not installed), so it has no commit time "
                "to date the zip: set SOURCE_DATE_EPOCH" % os.path.abspath(root)
            )
        copy_tree(root, list(all_files(root)), target)
        say("sources: not a git repository, dated by SOURCE_DATE_EPOCH")
    else:
        files, commit_time, changed, commit = found
        made.update(commit=commit, tags=tags_at(root, commit), changed=bool(changed))
        if changed and signed:
            raise ReleaseError(
                "%s and the sources differ from their commit: %s"
                % (
                    "STEWMGR_SIGN_REQUIRED is 1" if required else "the release is signed",
                    "; ".join(c.strip() for c in changed),
                )
            )
        if changed:
            say(
                "warning: the sources differ from their commit, whose time dates the zip: %s"
                % "; ".join(c.strip() for c in changed)
            )
        if signed:
            copy_commit(root, commit, target)
        else:
            copy_tree(root, files, target)
        epoch = commit_time if epoch is None else epoch
    check_links(target)
    if epoch < package.ZIP_EARLIEST:
        say("SOURCE_DATE_EPOCH %d is before 1980, the earliest a zip holds: the entries are dated 1980-01-01" % epoch)
        epoch = package.ZIP_EARLIEST
    elif epoch > package.ZIP_LATEST:
        raise ReleaseError("SOURCE_DATE_EPOCH %d is after 2107, the latest a zip holds" % epoch)
    say("sources: copied to %s, dated %s" % (target, time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(epoch))))
    return epoch
