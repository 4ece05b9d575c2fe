#!/usr/bin/env python3
"""The Wine side of the end-to-end tests (the cases themselves are
stewmgr_e2e.exe), as CTest runs it:

  e2e.py OPTIONS setup                  make the prefix with a persistent
                                        server, and (--locales) the locales
                                        that the code page cases run under
  e2e.py OPTIONS cleanup                end the server, remove the prefix
  e2e.py OPTIONS wine [--code-page N] PROGRAM [ARGS]
                                        run a Windows program in the prefix,
                                        under the locale whose ANSI code page
                                        is N (from --locales), with its own
                                        output and exit status
  e2e.py OPTIONS console --stewmgr EXE  the checks of test_console.py
  e2e.py OPTIONS refusals --suite EXE   the checks of test_refusals.py
  e2e.py OPTIONS orphan                 the checks of test_orphan.py
  e2e.py OPTIONS second-run             the checks of test_second_run.py

The prefix is stewtest.e2e_prefix's; the checks, beside this file, are
unittest cases that are given the prefix and these options.  --starter
names the Windows program that starts a service and prints the manager's
error (start_service.exe).  A check that finds the server gone fails at
once as a setup fault naming the prefix.
"""
import argparse
import importlib
import sys
import unittest

from stewtest.e2e_checks import PrefixCase
from stewtest.e2e_prefix import CODE_PAGE_LOCALES, SetupError, cleanup, run_in_prefix, setup
from stewtools.wine import WineError, WinePrefix

# Each command's checks: the module beside this file.
CHECKS = {
    "console": "test_console",
    "refusals": "test_refusals",
    "orphan": "test_orphan",
    "second-run": "test_second_run",
}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make and use")
    parser.add_argument("--wine", default="wine")
    parser.add_argument("--locales", help="where the code page cases' locales are generated")
    parser.add_argument("--starter", help="start_service.exe, which prints the manager's error")
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("setup")
    sub.add_parser("cleanup")
    wine = sub.add_parser("wine")
    wine.add_argument("--code-page", choices=sorted(CODE_PAGE_LOCALES))
    wine.add_argument("program", nargs=argparse.REMAINDER)
    sub.add_parser("console").add_argument("--stewmgr", required=True)
    sub.add_parser("refusals").add_argument("--suite", required=True)
    sub.add_parser("orphan")
    sub.add_parser("second-run")
    return parser.parse_args()


def run_checks(prefix, args):
    if args.command == "refusals":
        prefix.hold_server()  # the setup's, which its services live in
    PrefixCase.prefix, PrefixCase.options = prefix, args
    module = importlib.import_module(CHECKS[args.command])
    # In the order they are written: a later one may use what an earlier
    # one left (a prefix made once).
    checks = unittest.TestSuite(
        case(name)
        for case in vars(module).values()
        if isinstance(case, type) and issubclass(case, PrefixCase) and case is not PrefixCase
        for name in vars(case)
        if name.startswith("test_")
    )
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2).run(checks)
    return 0 if result.wasSuccessful() else 1


def main():
    args = parse_arguments()
    prefix = WinePrefix(args.prefix, args.wine, args.starter)
    try:
        if args.command == "setup":
            return setup(prefix, args.locales)
        if args.command == "cleanup":
            return cleanup(prefix)
        if args.command == "wine":
            return run_in_prefix(prefix, args.locales, args.code_page, args.program)
        return run_checks(prefix, args)
    except SetupError as error:
        print("e2e.py %s: %s" % (args.command, error))
        return 1


if __name__ == "__main__":
    try:
        sys.exit(main())
    except WineError as error:
        sys.exit("e2e.py: %s" % error)  # what Wine said, in one line
