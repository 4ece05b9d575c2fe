"""Checks the commands that the developer documents show, without running
them (tools/lint runs it on README.md, BUILDING.md, HACKING.md and
RELEASING.md):

  preset  cmake --preset, cmake --build --preset, cmake --workflow
          --preset and ctest --preset name a preset of that kind in
          CMakePresets.json (a NAME in capitals stands for any)
  path    a command that starts with a path of the repository (tools/,
          tests/, bench/, release/) names one that exists

A command is a line of a ```sh or ```console block (in a console block
only the lines after a "$ " prompt), or a `code span` elsewhere that
starts with cmake, ctest or such a path; && || ; and | part commands, and
a "# " starts a comment.

    python3 -m stewtools.doc_commands DOCUMENT...

run in the repository's top folder, prints one line per finding,
FILE:LINE: RULE: what, and exits 1 if there is any.
"""
import glob
import json
import re
import sys

FOLDERS = ("tools/", "tests/", "bench/", "release/")
FENCE = re.compile(r"^\s*```\s*(\S*)")
SPAN = re.compile(r"`([^`]+)`")


def commands(text):
    """(line, command) for each command of a document."""
    block = None
    for number, line in enumerate(text.split("\n"), 1):
        fence = FENCE.match(line)
        if fence:
            block = None if block is not None else fence.group(1)
            continue
        if block is None:
            pieces = [span for span in SPAN.findall(line) if span.startswith(("cmake ", "ctest ") + FOLDERS)]
        elif block == "sh":
            pieces = [line]
        elif block == "console" and line.lstrip().startswith("$ "):
            pieces = [line.lstrip()[2:]]
        else:
            continue
        for piece in pieces:
            for command in re.split(r"&&|\|\||;|\|", re.sub(r"(^|\s)#\s.*", "", piece)):
                words = command.split()
                while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
                    words.pop(0)  # VAR=value before the program
                if words:
                    yield number, words


def kind(words):
    """The kind of preset a command takes, None for one that takes none."""
    if words[0] == "ctest":
        return "testPresets"
    if words[0] != "cmake":
        return None
    return "buildPresets" if "--build" in words else "workflowPresets" if "--workflow" in words else "configurePresets"


def check(text, presets, exists):
    """[(line, rule, finding)] for a document's text, given the parsed
    CMakePresets.json and whether a path (a glob) exists."""
    findings = []
    for number, words in commands(text):
        if words[0].startswith(FOLDERS) and not exists(words[0]):
            findings.append((number, "path", "%s: no such file in the repository" % words[0]))
        for index, word in enumerate(words):
            name = words[index + 1] if word == "--preset" and index + 1 < len(words) else None
            if word.startswith("--preset="):
                name = word[len("--preset=") :]
            wanted = kind(words)
            if name is None or name.isupper() or wanted is None:
                continue
            if name not in {preset["name"] for preset in presets.get(wanted, [])}:
                findings.append(
                    (number, "preset", "%s: CMakePresets.json has no %s named %s" % (" ".join(words), wanted, name))
                )
    return findings


def main(argv=None):
    paths = sys.argv[1:] if argv is None else argv
    if not paths or paths[0].startswith("-"):
        sys.exit("usage: python3 -m stewtools.doc_commands DOCUMENT...")
    with open("CMakePresets.json", encoding="utf-8") as f:
        presets = json.load(f)
    failed = False
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for number, rule, finding in check(text, presets, lambda name: bool(glob.glob(name))):
            print("%s:%d: %s: %s" % (path, number, rule, finding))
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
