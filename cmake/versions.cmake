# tools/versions' values, read as the scripts read that file (sourced by
# sh): STEWMGR_CLANG_VERSION and STEWMGR_MINGW_TRIPLE.
execute_process(COMMAND sh -euc [[. "$0"; printf '%s;%s' "$clang_version" "$mingw_triple"]]
                        ${CMAKE_CURRENT_LIST_DIR}/../tools/versions
    OUTPUT_VARIABLE stewmgr_versions ERROR_VARIABLE stewmgr_versions_error RESULT_VARIABLE stewmgr_versions_status)
if(NOT stewmgr_versions_status EQUAL 0)
    message(FATAL_ERROR "tools/versions could not be read: ${stewmgr_versions_error}")
endif()
list(GET stewmgr_versions 0 STEWMGR_CLANG_VERSION)
list(GET stewmgr_versions 1 STEWMGR_MINGW_TRIPLE)
