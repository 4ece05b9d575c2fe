#include "service_control.h"

#include <windows.h>

namespace {

// Connects to the local manager and opens the service, both with full
// access.  Returns 1 with both handles set, or 0 with nothing left open.
int OpenNamedService(const char *name, SC_HANDLE *manager, SC_HANDLE *service) {
    *manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (*manager == nullptr) return 0;
    *service = OpenServiceA(*manager, name, SERVICE_ALL_ACCESS);
    if (*service == nullptr) {
        CloseServiceHandle(*manager);
        return 0;
    }
    return 1;
}

// Service handle first, then the manager's.
void CloseNamedService(SC_HANDLE service, SC_HANDLE manager) {
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

} // namespace

int StartNamedService(const char *name) {
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!OpenNamedService(name, &manager, &service)) return 0;
    int outcome = StartServiceA(service, 0, nullptr) ? 1 : 0;
    CloseNamedService(service, manager);
    return outcome;
}

int StopNamedService(const char *name) {
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!OpenNamedService(name, &manager, &service)) return 0;
    SERVICE_STATUS status;
    int outcome = ControlService(service, SERVICE_CONTROL_STOP, &status) ? 1 : 0;
    CloseNamedService(service, manager);
    return outcome;
}

int UninstallNamedService(const char *name) {
    SC_HANDLE manager;
    SC_HANDLE service;
    if (!OpenNamedService(name, &manager, &service)) return 0;
    // A service that is not running refuses the stop; it is deleted all the
    // same, without waiting for a running one to finish stopping.
    SERVICE_STATUS status;
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    int outcome = DeleteService(service) ? 1 : 0;
    CloseNamedService(service, manager);
    return outcome;
}
