# Read by CPack before it stages anything: one release at a time per
# package folder, and nothing of an earlier run's package left.

# CPack finds the staged files with a glob of the folder's path, so that a
# '[', ']', '*' or '?' in it gives an empty zip: refused here, by name.
if(CPACK_PACKAGE_DIRECTORY MATCHES "[][*?]")
    message(FATAL_ERROR "release: CPack cannot pack into ${CPACK_PACKAGE_DIRECTORY}: its path holds '[', ']', '*' "
                        "or '?', which CPack reads as a pattern; use another build folder")
endif()

# A second run into the same folder would stage, sign and pack over the
# first one's files: it stops instead.  The lock goes with the process.
file(MAKE_DIRECTORY "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages")
file(LOCK "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/release.lock" GUARD PROCESS TIMEOUT 0 RESULT_VARIABLE locked)
if(NOT locked EQUAL 0)
    message(FATAL_ERROR "release: another release is being packed into ${CPACK_PACKAGE_DIRECTORY} (${locked}); "
                        "run one at a time")
endif()

file(REMOVE "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip"
            "${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.zip.sha256")
