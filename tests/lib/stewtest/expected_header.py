"""Writes the expectations as a header for the C++ tests (the build runs
it; edit tests/expected_output.txt, never the header):

  python3 -m stewtest.expected_header OUTPUT

namespace expected holds a constant for each name and each text of the
file, named as the file names it, read through stewtest.expected, so that
the C++ and the Python tests read the file one way."""
import argparse

from stewtest.expected import NAMES, TEXTS
from stewtools import cxx_header


def literal(text):
    """A C string literal of text (the reader lets no '"' or '\\' through)."""
    return '"%s"' % text.replace("\n", "\\n")


def text_constant(name, text):
    """A text, one literal to a line."""
    lines = text.splitlines(keepends=True) if text else [""]
    return "const char %s[] =%s;\n" % (name, "".join("\n    " + literal(line) for line in lines))


def header():
    constants = ["const char %s[] = %s;\n" % (name, literal(text)) for name, text in NAMES.items()]
    constants += [text_constant(name, text) for name, text in TEXTS.items()]
    return cxx_header.text(
        "stewtest.expected_header", "tests/expected_output.txt", "STEWMGR_EXPECTED_OUTPUT_H", "expected", constants
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    args = parser.parse_args()
    cxx_header.write(args.output, header())


if __name__ == "__main__":
    main()
