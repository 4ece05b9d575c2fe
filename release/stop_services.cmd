@echo off
stewmgr -stop > "%TEMP%\stewmgr.log"
type "%TEMP%\stewmgr.log"
"%SystemRoot%\System32\find.exe" "Failed to" "%TEMP%\stewmgr.log" > nul
if not errorlevel 1 (
    echo Not every service could be stopped.
    exit /b 1
)
exit /b 0
