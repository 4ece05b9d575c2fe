"""The package's name: stewmgr-VERSION-win64.zip only from the commit that
the tag vVERSION points at, annotated or plain, its files unchanged; from
any other commit (a tag of another version, a commit after the tag, a
shallow clone without tags) the commit's name, and outside git one that
says so.  README.txt names the commit in a package that is not the
release, and not in the release; release.json names the package."""
import contextlib
import io
import json
import os
import re
import subprocess
import unittest
import zipfile

from release_fixture import VERSION, WORK, environment, fresh_work, git_env, make_repository, published, run_release
from stewtools.release import main, sources

BASE = None


def setUpModule():
    global BASE
    fresh_work()
    BASE = make_repository(os.path.join(WORK, "base"))


def git(repo, *args):
    return subprocess.run(
        ["git", "-C", repo, *args], env=git_env(), capture_output=True, text=True, check=True
    ).stdout.strip()


def clone(label, *options):
    repo = os.path.join(WORK, label)
    subprocess.run(
        ["git", "clone", "-q", *options, "file://" + BASE, repo], env=git_env(), capture_output=True, check=True
    )
    return repo


def annotated(repo, tag="v" + VERSION):
    git(repo, "tag", "-d", tag)
    git(repo, "tag", "-a", "-m", "the release", tag)
    return repo


def retagged(repo, tag):
    git(repo, "tag", "-d", "v" + VERSION)
    git(repo, "tag", tag)
    return repo


def one_after(repo):
    git(repo, "commit", "-q", "--allow-empty", "-m", "after the release")
    return repo


def changed(repo):
    with open(os.path.join(repo, "README.md"), "a") as f:
        f.write("changed\n")
    return repo


def a_branch_of_the_tags_name(repo):
    git(repo, "tag", "-d", "v" + VERSION)
    git(repo, "branch", "v" + VERSION)
    return repo


def tag_push_checkout(label):
    """What actions/checkout fetches on a tag's push (fetch-depth 1): the
    tag's ref alone, here an annotated tag's, and the commit it names."""
    origin = annotated(clone(label + "-origin"))
    repo = os.path.join(WORK, label)
    os.makedirs(repo)
    git(repo, "init", "-q")
    ref = "refs/tags/v%s" % VERSION
    git(repo, "fetch", "-q", "--depth", "1", "--no-tags", "file://" + origin, "+%s:%s" % (ref, ref))
    git(repo, "checkout", "-q", "--detach", ref)
    return repo


def outside_git(label):
    repo = os.path.join(WORK, label)
    subprocess.run(["git", "-C", BASE, "checkout-index", "-a", "--prefix", repo + "/"], check=True)
    return repo


# (what the repository is, how it is made from BASE (a plain tag vVERSION
# at HEAD) given its folder's name, what the package is named for: the
# release, the commit, the commit with changes, or no commit).
ROWS = (
    ("an annotated tag vVERSION at HEAD", lambda label: annotated(clone(label)), "release"),
    ("a plain tag vVERSION at HEAD", lambda label: clone(label), "release"),
    ("a tag of another version at HEAD", lambda label: retagged(clone(label), "v9.99.0"), "commit"),
    ("a tag that begins with vVERSION at HEAD", lambda label: retagged(clone(label), "v%s.1" % VERSION), "commit"),
    ("the version's tag without its v at HEAD", lambda label: retagged(clone(label), VERSION), "commit"),
    ("a branch named vVERSION, no tag", lambda label: a_branch_of_the_tags_name(clone(label)), "commit"),
    ("HEAD one commit after the tag", lambda label: one_after(clone(label)), "commit"),
    ("a shallow clone without tags", lambda label: clone(label, "--depth", "1", "--no-tags"), "commit"),
    ("a tag push's shallow checkout of the tag", tag_push_checkout, "release"),
    ("the tag at HEAD, a file changed", lambda label: changed(clone(label)), "changed"),
    ("outside git", outside_git, "no commit"),
)


def expected(kind, repo):
    """(the package's name, a text of README.txt's paragraph or None for
    none) that kind of package from repo has."""
    if kind == "release":
        return "stewmgr-%s-win64.zip" % VERSION, None
    if kind == "no commit":
        return "stewmgr-%s-dev.nogit-win64.zip" % VERSION, "made from\r\nsources outside git"
    head = git(repo, "rev-parse", "HEAD")
    if kind == "changed":
        return "stewmgr-%s-dev.g%s.dirty-win64.zip" % (VERSION, head[:12]), "commit %s, with changes" % head
    return "stewmgr-%s-dev.g%s-win64.zip" % (VERSION, head[:12]), "commit %s, not from the tag v%s." % (head, VERSION)


class Naming(unittest.TestCase):
    def test_the_release_is_named_at_its_tag_alone(self):
        for label, arrange, kind in ROWS:
            with self.subTest(label):
                folder = re.sub(r"[^a-z0-9]+", "-", label.lower())
                repo = arrange(folder)
                made = {}
                with contextlib.redirect_stdout(io.StringIO()):
                    sources.sources(
                        repo,
                        os.path.join(WORK, folder + "-copy"),
                        False,
                        {b"SOURCE_DATE_EPOCH": b"1767225600"} if kind == "no commit" else {},
                        made=made,
                    )
                name, paragraph = expected(kind, repo)
                self.assertEqual(main.package_name(VERSION, made), name)
                said = main.made_from(VERSION, made).decode()
                if paragraph is None:
                    self.assertEqual(said, "")
                else:
                    self.assertTrue(said.startswith("This package is not the release of stewmgr %s: " % VERSION), said)
                    self.assertIn(paragraph, said)
                    self.assertTrue(said.endswith("\r\n\r\n"), said)


def readme(files, name):
    with zipfile.ZipFile(io.BytesIO(files[name])) as archive:
        return archive.read("README.txt").decode()


class Released(unittest.TestCase):
    def test_a_commit_after_the_tag_then_the_tag(self):
        """tools/release one commit after the tag: the commit's name in the
        folder, release.json and the last line, README.txt naming the commit
        and the zip; then that commit tagged: the release's name, and
        README.txt names no commit."""
        repo = one_after(clone("released"))
        head = git(repo, "rev-parse", "HEAD")
        for label, name in (
            ("after the tag", "stewmgr-%s-dev.g%s-win64.zip" % (VERSION, head[:12])),
            ("tagged", "stewmgr-%s-win64.zip" % VERSION),
        ):
            with self.subTest(label):
                if label == "tagged":
                    git(repo, "tag", "-f", "-a", "-m", "the release", "v" + VERSION)
                status, output, _ = run_release(repo, environment())
                self.assertEqual(status, 0, output)
                files = published(repo)
                self.assertEqual(sorted(files), [name, name + ".sha256"])
                self.assertTrue(
                    output.splitlines()[-1].startswith("release: package build/release/package/%s: " % name), output
                )
                with open(os.path.join(repo, "build", "release", "build", "release.json")) as f:
                    facts = json.load(f)
                self.assertEqual((facts["package"], facts["commit"]), (name, head))
                text = readme(files, name)
                self.assertIn("    certutil -hashfile %s SHA256\r\n" % name, text)
                self.assertIn('    $zip = "%s"\r\n' % name, text)
                if label == "tagged":
                    self.assertNotIn(head, text)
                    self.assertNotIn("not the release", text)
                else:
                    self.assertIn(
                        "======\r\n\r\nThis package is not the release of stewmgr %s: it was made from\r\n"
                        "commit %s, not from the tag v%s.\r\n\r\nstewmgr.exe starts" % (VERSION, head, VERSION),
                        text,
                    )


if __name__ == "__main__":
    unittest.main()
