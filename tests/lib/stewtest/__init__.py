"""Test support for stewmgr's Python side: the end-to-end tests, the
sandbox check, tools/sandbox and the benchmark.

  stewtest.names     the two services' names
  stewtest.expected  the expected output, read from tests/expected_output.txt
  stewtest.wine      a private Wine prefix with a persistent wineserver
  stewtest.services  the demo service registered under the two names

Put tests/lib on PYTHONPATH to use it (CTest and the tools' wrappers do).
"""
