"""The expected output, read from tests/expected_output.txt (see its
header for the format): TEXTS maps each name there to its text, with "\\n"
line ends as the program prints them."""
import os

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "expected_output.txt")


def _load(path):
    texts, name = {}, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f.read().split("\n"), 1):
            if line.startswith("#") or (line == "" and name is None):
                continue
            if line.startswith("== "):
                name = line[3:]
                texts[name] = ""
            elif name is not None and line.endswith("$"):
                texts[name] += line[:-1] + "\n"
            elif line != "":
                raise ValueError("%s:%d: not a comment, a heading or a line ending in $: %r" % (path, number, line))
    return texts


TEXTS = _load(GOLDEN)
USAGE = TEXTS["usage"]


def start(ok):
    return TEXTS["start_guide_trying"] + TEXTS["start_guide_ok" if ok else "start_guide_failed"]


def stop(tavrel_ok, guide_ok):
    return (TEXTS["stop_tavrel_trying"] + TEXTS["stop_tavrel_ok" if tavrel_ok else "stop_tavrel_failed"]
            + TEXTS["stop_guide_trying"] + TEXTS["stop_guide_ok" if guide_ok else "stop_guide_failed"])


def uninstall(ok):
    return TEXTS["stop_guide_trying"] + TEXTS["uninstall_guide_ok" if ok else "uninstall_guide_failed"]


def as_written(text):
    """The bytes a Windows program's text-mode stdout writes for text."""
    return text.replace("\n", "\r\n").encode("latin-1")
