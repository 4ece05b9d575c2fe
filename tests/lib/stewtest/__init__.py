"""The Python tests' own support:

  stewtest.expected         the services' names and the expected output,
                            read from tests/expected_output.txt
  stewtest.expected_header  the same as a header for the C++ tests (the
                            build runs it)
  stewtest.programs         the other programs a test needs, each named
                            with its Debian package when it is missing
  stewtest.e2e_prefix       the end-to-end run's Wine prefix: its setup,
                            cleanup and the programs run in it
                            (tests/e2e/e2e.py)
  stewtest.e2e_checks       what the Wine side's checks share
                            (tests/e2e/test_*.py)

Put tests/lib on PYTHONPATH to use it (CTest does).  What the tests share
with the tools (the Wine prefix, the demo service) is in tools/lib.
"""
