"""The version being released and its notes, checked before anything is
built: the tag must be v<version> for the version of project(VERSION) in
CMakeLists.txt, CHANGELOG.md must hold that version's section, dated, and
the repository the release is made in must be the one that README.txt
names (STEWMGR_REPOSITORY in CMakeLists.txt).

    python3 -m stewtools.changelog [--tag TAG] [--repository OWNER/NAME]
                                   --notes FILE [--root DIR]

prints the version and writes the section's text (without its heading) to
FILE, for the release's notes.  Without --tag and --repository only the
changelog is checked (the rehearsal of a release on a branch or in a
fork).  Whatever is wrong ends it with one line on stderr and exit status 1.
"""
import argparse
import datetime
import os
import re
import sys


class ReleaseError(Exception):
    """What is wrong with the tag, the version or the changelog."""


def project_version(cmakelists):
    """The VERSION of the top-level project() call, major.minor.patch."""
    call = re.search(r"^project\((.*?)\)", cmakelists, re.MULTILINE | re.DOTALL)
    if not call:
        raise ReleaseError("CMakeLists.txt has no project() call")
    version = re.search(r"\bVERSION\s+(\S+)", call.group(1))
    if not version:
        raise ReleaseError("CMakeLists.txt's project() gives no VERSION")
    if not re.fullmatch(r"(0|[1-9][0-9]*)(\.(0|[1-9][0-9]*)){2}", version.group(1)):
        raise ReleaseError("project(VERSION %s) is not major.minor.patch" % version.group(1))
    return version.group(1)


def project_repository(cmakelists):
    """The GitHub repository (owner/name) that README.txt names, from
    CMakeLists.txt's STEWMGR_REPOSITORY."""
    found = re.search(r'^set\(STEWMGR_REPOSITORY "([^"]*)"\)', cmakelists, re.MULTILINE)
    if not found:
        raise ReleaseError('CMakeLists.txt has no set(STEWMGR_REPOSITORY "owner/name")')
    if not re.fullmatch(r"[A-Za-z0-9-]+/[A-Za-z0-9._-]+", found.group(1)):
        raise ReleaseError("STEWMGR_REPOSITORY %r in CMakeLists.txt is not owner/name" % found.group(1))
    return found.group(1)


def check_repository(named, repository):
    """A release is made in the repository its README.txt names."""
    if named.casefold() != repository.casefold():
        raise ReleaseError(
            "README.txt names the repository %s (STEWMGR_REPOSITORY in CMakeLists.txt), and this "
            "release is made in %s" % (named, repository)
        )


def check_tag(tag, version):
    """A release's tag is v and the version, nothing more."""
    if tag != "v" + version:
        raise ReleaseError("the tag %s is not v%s, the version in project(VERSION)" % (tag, version))


def _headings(lines):
    """(index, name, date) of each '## [name] - date' heading; date may be None."""
    for index, line in enumerate(lines):
        heading = re.fullmatch(r"## \[([^\]]*)\](?: - (\S+))?\s*", line)
        if heading:
            yield index, heading.group(1), heading.group(2)
        elif line.startswith("## "):
            raise ReleaseError("CHANGELOG.md:%d: not a '## [version] - date' heading: %s" % (index + 1, line))


def _is_date(text):
    """Whether text is a calendar date written YYYY-MM-DD."""
    if not re.fullmatch(r"[0-9]{4}-[0-9]{2}-[0-9]{2}", text or ""):
        return False
    try:
        datetime.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def _end_of(lines, start):
    """Where the section that starts at start ends: the next heading or the
    link references."""
    for index in range(start + 1, len(lines)):
        if lines[index].startswith("## ") or re.match(r"\[[^\]]+\]: ", lines[index]):
            return index
    return len(lines)


def section(changelog, version):
    """The text of version's section, without its heading."""
    lines = changelog.split("\n")
    found = [(index, date) for index, name, date in _headings(lines) if name == version]
    if not found:
        raise ReleaseError("CHANGELOG.md has no section [%s]: move [Unreleased] to [%s] - <date>" % (version, version))
    if len(found) > 1:
        raise ReleaseError("CHANGELOG.md has %d sections [%s]" % (len(found), version))
    start, date = found[0]
    if not _is_date(date):
        raise ReleaseError("CHANGELOG.md:%d: the section [%s] has no date YYYY-MM-DD" % (start + 1, version))
    text = "\n".join(lines[start + 1 : _end_of(lines, start)]).strip("\n")
    if not text.strip():
        raise ReleaseError("CHANGELOG.md:%d: the section [%s] is empty" % (start + 1, version))
    return text + "\n"


def _read(root, name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return f.read()


def release_notes(root, tag=None, repository=None):
    """The version and its notes, for the sources at root (and the tag and
    repository of a release)."""
    cmakelists = _read(root, "CMakeLists.txt")
    version = project_version(cmakelists)
    if tag is not None:
        check_tag(tag, version)
    if repository is not None:
        check_repository(project_repository(cmakelists), repository)
    return version, section(_read(root, "CHANGELOG.md"), version)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m stewtools.changelog", description=__doc__.split("\n\n")[0])
    parser.add_argument("--tag", help="the tag being released (v<version>)")
    parser.add_argument("--repository", help="the repository it is made in (owner/name)")
    parser.add_argument("--notes", required=True, help="where the version's section is written")
    parser.add_argument("--root", default=".", help="the sources (default: the current folder)")
    args = parser.parse_args(argv)
    try:
        version, notes = release_notes(args.root, args.tag, args.repository)
        with open(args.notes, "w", encoding="utf-8") as f:
            f.write(notes)
    except (ReleaseError, OSError) as error:
        sys.exit("changelog: %s" % error)
    print(version)


if __name__ == "__main__":
    main()
