# What tools/release builds with, as an initial cache (cmake -C this file):
# stewmgr.exe for 64-bit Windows as the windows preset builds it, without
# the tests.  Each release build reads the copy in its own source tree.
set(CMAKE_TOOLCHAIN_FILE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake CACHE FILEPATH "")
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "")
set(CMAKE_COMPILE_WARNING_AS_ERROR ON CACHE BOOL "")
set(BUILD_TESTING OFF CACHE BOOL "")
