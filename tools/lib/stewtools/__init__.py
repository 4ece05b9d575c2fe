"""The developer tools' Python support: tools/sandbox, the benchmark, and
the Wine side of the end-to-end tests use it.

  stewtools.names          the two services' names, as the tools register
                           them
  stewtools.wine           a private Wine prefix with a persistent wineserver
  stewtools.demo_contract  the demo service's contract, mirrored from
                           tools/demo_service/demo_service.h
  stewtools.demo           the demo service (tools/demo_service) registered
                           under those names

Put tools/lib on PYTHONPATH to use it (CTest and the tools' wrappers do).
"""
