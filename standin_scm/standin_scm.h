// An in-memory service manager for builds without the Windows one.
//
// It declares the few service-manager types, constants and functions that
// service_control/ uses, under the names and with the values the Windows
// API gives them, so the operations compile and link unchanged.  Behind
// them is a small service database that tests set up, and a record of
// every call and every handle still open, so tests can check the requests
// as well as their effect.
#ifndef STEWMGR_STANDIN_SCM_H
#define STEWMGR_STANDIN_SCM_H

#include <string>
#include <vector>

typedef unsigned long DWORD;
typedef int BOOL;

struct StandinHandle;
typedef StandinHandle *SC_HANDLE;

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

// Service states as the manager reports them in SERVICE_STATUS.
const DWORD SERVICE_STOPPED = 1;
const DWORD SERVICE_RUNNING = 4;

extern "C" {
SC_HANDLE OpenSCManagerA(const char *machineName, const char *databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *serviceName, DWORD desiredAccess);
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, const char **arguments);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status);
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);
}

// ---- Setting up the database (tests) ----

// Empties the database and the call record, closes nothing (handles still
// open are forgotten and freed), and grants full access again.
void StandinReset();

// Adds a service.  running: 1 if it is running now.  acceptsStop: 1 if it
// accepts the stop control while running.
void StandinAddService(const char *name, int running, int acceptsStop);

// Whether the caller may open the manager with full access: 1 (the default)
// for an administrator, 0 for a user without the rights to administer
// services.
void StandinSetManagerAccess(int granted);

// ---- Inspecting it (tests) ----

// 1 if the service is in the database (a service marked for deletion stays
// until it is stopped and its last handle is closed).
int StandinServiceExists(const char *name);
int StandinServiceRunning(const char *name);
int StandinServiceMarkedForDeletion(const char *name);
// Stop controls the service has been sent, accepted or not.
int StandinStopControlsReceived(const char *name);

// Every call so far, one line each, with handles numbered from 1 in the
// order they were opened, e.g.
//   OpenSCManagerA(NULL, NULL, 0xF003F) = H1
//   OpenServiceA(H1, "Velorin Tavrel", 0xF01FF) = H2
//   ControlService(H2, 1) = 1
//   CloseServiceHandle(H2) = 1
const std::vector<std::string> &StandinCalls();

// Handles opened and not yet closed, as "H<n>".
std::vector<std::string> StandinOpenHandles();

#endif
