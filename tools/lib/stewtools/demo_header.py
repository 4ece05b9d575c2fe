"""Writes the demo service's words (stewtools.demo_contract) as a C++
header, demo_contract.h; CMake runs it when it configures the build (edit
demo_contract.py, never the header):

  python3 -m stewtools.demo_header OUTPUT

Each str constant of the module becomes a constexpr char array of
namespace demo, its name in C++'s way: EVENT_RUNNING as kEventRunning."""
import argparse
import re

from stewtools import demo_contract


def cxx_name(name):
    """NO_STOP as kNoStop."""
    return "k" + "".join(word.capitalize() for word in name.split("_"))


def header():
    constants = [
        'constexpr char %s[] = "%s";\n' % (cxx_name(name), value)
        for name, value in vars(demo_contract).items()
        if re.fullmatch(r"[A-Z][A-Z0-9_]*", name) and isinstance(value, str)
    ]
    return (
        "// Made by stewtools.demo_header from tools/lib/stewtools/demo_contract.py: edit that file.\n"
        "#ifndef STEWMGR_DEMO_CONTRACT_H\n#define STEWMGR_DEMO_CONTRACT_H\n\nnamespace demo {\n\n"
        "%s\n} // namespace demo\n\n#endif\n" % "".join(constants)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    args = parser.parse_args()
    text = header()  # a word that is not plain ASCII fails here, before anything is written
    with open(args.output, "w", encoding="ascii", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
