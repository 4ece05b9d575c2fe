# stewmgr_utf8.exe, for the end-to-end suite alone: stewmgr.exe with a
# manifest that asks Windows (10 1903 and later) for the UTF-8 code page,
# so that the suite runs the argument conversion there.  Never shipped.
# Its manifest's path is the target's STEWMGR_MANIFEST, for the suite's
# code page probe.
function(stewmgr_add_utf8_variant)
    set(STEWMGR_MANIFEST_CODE_PAGE [[

  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>
    </windowsSettings>
  </application>]])
    set(STEWMGR_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/stewmgr_utf8.manifest)
    set(rc ${CMAKE_CURRENT_BINARY_DIR}/stewmgr_utf8.rc)
    configure_file(stewmgr.manifest.in ${STEWMGR_MANIFEST} @ONLY)
    configure_file(stewmgr.rc.in ${rc} @ONLY)
    set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS ${STEWMGR_MANIFEST})
    add_executable(stewmgr_utf8 wmain.cpp ${rc})
    target_link_libraries(stewmgr_utf8 PRIVATE frontend narrow_arguments)
    target_link_options(stewmgr_utf8 PRIVATE $<$<BOOL:${MINGW}>:-municode>)
    stewmgr_warnings(stewmgr_utf8)
    stewmgr_windows_exe(stewmgr_utf8)
    set_target_properties(stewmgr_utf8 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
                                                  STEWMGR_MANIFEST ${STEWMGR_MANIFEST})
endfunction()

if(BUILD_TESTING)
    stewmgr_add_utf8_variant()
endif()
