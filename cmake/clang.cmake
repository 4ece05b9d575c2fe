# The host's clang at the version tools/versions names, for the fuzz
# preset (libFuzzer comes with that version's compiler runtime).
include(${CMAKE_CURRENT_LIST_DIR}/versions.cmake)
find_program(STEWMGR_CLANGXX clang++-${STEWMGR_CLANG_VERSION})
if(NOT STEWMGR_CLANGXX)
    message(FATAL_ERROR "clang++-${STEWMGR_CLANG_VERSION} not found: tools/install-deps installs it and libFuzzer "
                        "(tools/packages names their packages)")
endif()
set(CMAKE_CXX_COMPILER ${STEWMGR_CLANGXX})
