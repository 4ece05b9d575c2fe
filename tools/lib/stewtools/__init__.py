"""The developer tools' Python support: tools/sandbox, tools/release, the
benchmark, and the Wine side of the end-to-end tests use it.

  stewtools.names          the two services' names, as the tools register
                           them
  stewtools.wine           a private Wine prefix with a persistent wineserver
  stewtools.demo_contract  the demo service's contract, mirrored from
                           tools/demo_service/demo_service.h
  stewtools.demo           the demo service (tools/demo_service) registered
                           under those names
  stewtools.changelog      the release's tag, version and notes, checked
                           before a release is built
  stewtools.workflow_check the workflow's secrets and permissions, for
                           tools/lint
  stewtools.release, .signing, .package, .toolchain
                           tools/release: the release's steps, Authenticode
                           signing, the zip and its publication, what wrote
                           the exe
  stewtools.debian         the Debian package that holds a file
  stewtools.der            just enough DER for the Authenticode SignerInfo
                           and a PKCS #12 outline (certificates are read
                           with python3-cryptography)

Put tools/lib on PYTHONPATH to use it (CTest and the tools' wrappers do).
"""
