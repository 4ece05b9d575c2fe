# The host's clang at the version tools/versions names, for the fuzz
# preset (libFuzzer comes with that version's compiler runtime).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../tools/versions clang_version_line REGEX "^clang_version=")
string(REGEX REPLACE "^clang_version=([0-9]+)$" "\\1" STEWMGR_CLANG_VERSION "${clang_version_line}")
if(NOT STEWMGR_CLANG_VERSION MATCHES "^[0-9]+$")
    message(FATAL_ERROR "tools/versions: no line clang_version=N (read \"${clang_version_line}\")")
endif()
find_program(STEWMGR_CLANGXX clang++-${STEWMGR_CLANG_VERSION})
if(NOT STEWMGR_CLANGXX)
    message(FATAL_ERROR "clang++-${STEWMGR_CLANG_VERSION} not found: it is in Debian's clang-${STEWMGR_CLANG_VERSION} "
                        "(with libFuzzer in libclang-rt-${STEWMGR_CLANG_VERSION}-dev); tools/install-deps installs them")
endif()
set(CMAKE_CXX_COMPILER ${STEWMGR_CLANGXX})
