"""What the tests expect, read from tests/expected_output.txt (see its
header for the format): NAMES maps each name there ("=:") to its text,
TEXTS each text ("==") to its text with "\\n" line ends as the program
prints them."""
import os
import re

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "expected_output.txt")


def _load(path):
    names, texts, kind, name = {}, {}, None, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            heading = re.fullmatch(r"(==|=:) ([a-z0-9_]+)", line)
            if line.startswith("#") or line == "":
                continue
            if heading and kind != "name":
                kind, name = ("name" if heading.group(1) == "=:" else "text"), heading.group(2)
                texts[name] = ""
            elif kind and line.endswith("$") and '"' not in line and "\\" not in line:
                texts[name] += line[:-1] + ("\n" if kind == "text" else "")
                if kind == "name":
                    names[name] = texts.pop(name)
                    kind = None
            else:
                raise ValueError("%s:%d: not a comment, a heading or a line ending in $: %r" % (path, number, line))
    if kind == "name":
        raise ValueError("%s: the last name has no line" % path)
    return names, texts


NAMES, TEXTS = _load(GOLDEN)
GUIDE = NAMES["guide_service"]
TAVREL = NAMES["tavrel_service"]
USAGE = TEXTS["usage"]


def as_written(text):
    """The bytes a Windows program's text-mode stdout writes for text."""
    return text.replace("\n", "\r\n").encode("latin-1")
