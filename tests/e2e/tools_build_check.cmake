# tools/sandbox and bench/run build with the tools preset, which must not
# need GoogleTest (a fresh machine's 'tools/install-deps run' brings none):
# configured with Debian's GoogleTest sources out of sight, it still
# builds stewmgr.exe and demo_service.exe.
#   cmake -DSOURCE=<source tree> -DBUILD=<scratch build folder> -P tools_build_check.cmake
file(REMOVE_RECURSE ${BUILD})
execute_process(COMMAND ${CMAKE_COMMAND} --preset tools -B ${BUILD} -DCMAKE_IGNORE_PATH=/usr/src/googletest
                WORKING_DIRECTORY ${SOURCE} RESULT_VARIABLE configured OUTPUT_QUIET)
if(NOT configured EQUAL 0)
    message(FATAL_ERROR "the tools preset does not configure without GoogleTest")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target stewmgr demo_service
                RESULT_VARIABLE built OUTPUT_QUIET)
if(NOT built EQUAL 0)
    message(FATAL_ERROR "the tools preset does not build stewmgr and demo_service")
endif()
foreach(exe stewmgr.exe demo_service.exe)
    if(NOT EXISTS ${BUILD}/${exe})
        message(FATAL_ERROR "the tools preset made no ${BUILD}/${exe}")
    endif()
endforeach()
file(REMOVE_RECURSE ${BUILD})
message(STATUS "tools preset: stewmgr.exe and demo_service.exe built without GoogleTest")
