"""Writes the demo service's words (stewtools.demo_contract) as a C++
header, demo_contract.h; CMake runs it when it configures the build (edit
demo_contract.py, never the header):

  python3 -m stewtools.demo_header OUTPUT

Each str constant of the module becomes a constexpr char array of
namespace demo, its name in C++'s way: EVENT_RUNNING as kEventRunning."""
import argparse
import re

from stewtools import cxx_header, demo_contract


def cxx_name(name):
    """NO_STOP as kNoStop."""
    return "k" + "".join(word.capitalize() for word in name.split("_"))


def header():
    constants = [
        'constexpr char %s[] = "%s";\n' % (cxx_name(name), value)
        for name, value in vars(demo_contract).items()
        if re.fullmatch(r"[A-Z][A-Z0-9_]*", name) and isinstance(value, str)
    ]
    return cxx_header.text(
        "stewtools.demo_header", "tools/lib/stewtools/demo_contract.py", "STEWMGR_DEMO_CONTRACT_H", "demo", constants
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("output")
    args = parser.parse_args()
    cxx_header.write(args.output, header())


if __name__ == "__main__":
    main()
