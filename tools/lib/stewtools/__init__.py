"""The developer tools' Python support: tools/sandbox, tools/release, the
benchmark, and the Wine side of the end-to-end tests use it.

  stewtools.names          the two services' names, as the tools register
                           them
  stewtools.wine           a private Wine prefix with a persistent wineserver
                           (WinePrefix), composed of .wine_run (Wine's
                           commands and sc), .wine_procs (which processes
                           are the prefix's), .wine_server (boot, shutdown
                           and the watcher, stewtools.watcher) and
                           .wine_services (the services, through sc)
  stewtools.demo_contract  the words of the demo service's contract
                           (tools/demo_service/demo_service.h), for both
                           languages; stewtools.demo_header writes them
                           for the C++
  stewtools.demo           the demo service (tools/demo_service) registered
                           under those names
  stewtools.changelog      the release's tag, version and notes, checked
                           before a release is built
  stewtools.workflow_check the workflows' secrets, permissions, time
                           limits and needs, for tools/lint (FILE:LINE)
  stewtools.doc_commands   the documents' commands: presets that exist,
                           paths that exist, for tools/lint (FILE:LINE)
  stewtools.packages       tools/packages, the table from each program to
                           its Debian package
  stewtools.release        tools/release: the run (.main), the sources'
                           copy (.sources), the builds and their checks
                           (.build), what wrote the exe (.toolchain),
                           Authenticode signing (.signing), the zip and
                           its publication (.package), the programs it
                           starts (.children), and just enough DER (.der,
                           which the image check reads too)
  stewtools.debian         the Debian package that holds a file
  stewtools.demo_header    writes demo_contract's words as a C++ header
  stewtools.cxx_header     the form of such a header, which the tests'
                           stewtest.expected_header writes too

Put tools/lib on PYTHONPATH to use it (CTest and the tools' wrappers do).
"""
