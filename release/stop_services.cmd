@echo off
rem Stops both services with the stewmgr.exe beside this file, from any
rem folder, and judges by their states afterwards: exit 0 when neither is
rem left running, whatever stewmgr printed; exit 1 naming what is not so.
rem Command extensions on and delayed expansion off, whatever cmd's /E and
rem /V, the registry or a caller chose: the folder of this file needs the
rem one, and the other would take a "!" out of the folder's name.
setlocal EnableExtensions DisableDelayedExpansion
set "stewmgr=%~dp0stewmgr.exe"
rem A path too long for cmd leaves the folder empty, and "stewmgr.exe"
rem would be whatever the current folder holds.
if "%~dp0"=="" goto nameless
if not exist "%stewmgr%" goto missing
"%stewmgr%" -stop
if %errorlevel% neq 0 goto unrun
set "left="
call :judge "Velorin Tavrel"
call :judge "Velorin ORVA Program Guide"
if defined left exit /b 1
echo Neither service is running.
exit /b 0
:nameless
echo Could not run stewmgr.exe: cmd cannot name this batch file's folder (is its path too long?).
exit /b 1
:missing
echo Could not run "%stewmgr%": there is no such file.
exit /b 1
:unrun
echo Could not run "%stewmgr%", exit status %errorlevel%.
exit /b 1
rem A service stopped or not installed passes; one stopping is looked at
rem once a second, 60 times at most; any other state is named.
:judge
set /a looks=0
:look
set "state="
rem The command in outer quotes: cmd /c, which for /f runs it with, takes
rem off the first and the last quote of a line holding more than two.
for /f "tokens=1,* delims=:" %%a in ('""%SystemRoot%\System32\sc.exe" query %1"') do call :pair %%b
if not defined state goto unknown
if "%state%"=="1 STOPPED" exit /b 0
if not "%state%"=="3 STOP_PENDING" goto running
if %looks% geq 60 goto running
set /a looks+=1
"%SystemRoot%\System32\ping.exe" -n 2 127.0.0.1 > nul
goto look
:running
echo Still running: %~1, %state%.
set left=1
exit /b 0
rem A state is its number and its word after a line's colon, whatever
rem label a translated sc puts before it.
:pair
for %%s in (1.STOPPED 2.START_PENDING 3.STOP_PENDING 4.RUNNING 5.CONTINUE_PENDING 6.PAUSE_PENDING 7.PAUSED) do if "%%s"=="%~1.%~2" set "state=%~1 %~2"
exit /b 0
rem No state: sc exits 1060 for a service not installed; an sc that exits 1
rem for every error (Wine's) is answered by the service's registry key.
:unknown
"%SystemRoot%\System32\sc.exe" query %1 > nul 2>&1
set status=%errorlevel%
if %status% equ 1060 exit /b 0
"%SystemRoot%\System32\reg.exe" query "HKLM\SYSTEM\CurrentControlSet\Services\%~1" > nul 2>&1
if %errorlevel% equ 1 exit /b 0
echo Cannot read the state of %~1: sc query exited %status%.
set left=1
exit /b 0
