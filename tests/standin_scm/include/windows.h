// The stand-in service manager, as the operations see it: the few types,
// constants and functions of the Windows service API that
// service_control/ uses, with the names and values Windows gives them.
// Off Windows this header takes the place of the platform's <windows.h>,
// so the operations compile unchanged; the functions are defined in
// standin_scm.cpp.  Setting up and inspecting the stand-in is in
// standin_scm.h.
#ifndef STEWMGR_STANDIN_WINDOWS_H
#define STEWMGR_STANDIN_WINDOWS_H

using DWORD = unsigned long;
using BOOL = int;

struct StandinHandle;
using SC_HANDLE = StandinHandle *;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};

const DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
const DWORD SERVICE_ALL_ACCESS = 0xF01FF;
const DWORD SERVICE_CONTROL_STOP = 1;

// The state the manager reports in SERVICE_STATUS after a stop.
const DWORD SERVICE_STOPPED = 1;

extern "C" {
SC_HANDLE OpenSCManagerA(const char *machineName, const char *databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *serviceName, DWORD desiredAccess);
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, const char **arguments);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
}

#endif
