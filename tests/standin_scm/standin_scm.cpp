#include "standin_scm.h"

#include <windows.h>

#include <cstdio>

struct StandinHandle {
    int isManager;
    std::string service; // service handles: the service's name as stored
};

namespace {

struct Service {
    std::string name;
    int running;
    int acceptsStop;
    int markedForDeletion;
};

// Access that the manager gives a user without the rights to administer
// services: connect, enumerate, query lock status.
const DWORD kUnprivilegedManagerAccess = 0x0001 | 0x0004 | 0x0010;

std::vector<Service> services;
std::vector<StandinHandle *> openHandles;
std::vector<std::string> calls;
int managerAccessGranted = 1;

// Service names are compared as the manager does: without regard to the
// case of ASCII letters.
int SameName(const std::string &a, const char *b) {
    std::string::size_type i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 0x20);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 0x20);
        if (x != y) return 0;
    }
    return i == a.size() && b[i] == '\0';
}

Service *FindService(const char *name) {
    if (name == nullptr) return nullptr;
    for (Service &s : services) {
        if (SameName(s.name, name)) return &s;
    }
    return nullptr;
}

int IsOpen(SC_HANDLE h) {
    for (StandinHandle *open : openHandles) {
        if (open == h) return 1;
    }
    return 0;
}

// The service behind an open service handle, or none.
Service *ServiceOf(SC_HANDLE h) {
    if (!IsOpen(h) || h->isManager) return nullptr;
    return FindService(h->service.c_str());
}

SC_HANDLE NewHandle(int isManager, const std::string &service) {
    StandinHandle *h = new StandinHandle{isManager, service};
    openHandles.push_back(h);
    return h;
}

// A service marked for deletion leaves the database once it is stopped and
// no handle to it is open.
void RemoveDeletedServices() {
    for (std::vector<Service>::iterator it = services.begin(); it != services.end();) {
        int referenced = 0;
        for (StandinHandle *h : openHandles) {
            if (!h->isManager && SameName(it->name, h->service.c_str())) referenced = 1;
        }
        if (it->markedForDeletion && !it->running && !referenced) {
            it = services.erase(it);
        } else {
            ++it;
        }
    }
}

std::string Hex(DWORD value) {
    char text[32];
    int written = std::snprintf(text, sizeof text, "0x%lX", value);
    return written > 0 ? std::string(text) : std::string("?");
}

std::string Quoted(const char *text) {
    return text == nullptr ? std::string("NULL") : "\"" + std::string(text) + "\"";
}

// A handle as the log shows it: what it refers to.
std::string HandleName(SC_HANDLE h) {
    if (h == nullptr) return "NULL";
    if (!IsOpen(h)) return "closed";
    return h->isManager ? "manager" : "\"" + h->service + "\"";
}

std::string Flag(BOOL result) {
    return result ? "1" : "0";
}

} // namespace

extern "C" SC_HANDLE OpenSCManagerA(const char *machineName, const char *databaseName, DWORD desiredAccess) {
    SC_HANDLE h = nullptr;
    int local = machineName == nullptr || machineName[0] == '\0';
    int allowed = managerAccessGranted || (desiredAccess & ~kUnprivilegedManagerAccess) == 0;
    if (local && allowed) h = NewHandle(1, std::string());
    calls.push_back("OpenSCManagerA(" + Quoted(machineName) + ", " + Quoted(databaseName) + ", " + Hex(desiredAccess) +
                    ") = " + (h == nullptr ? "NULL" : "manager"));
    return h;
}

extern "C" SC_HANDLE OpenServiceA(SC_HANDLE manager, const char *serviceName, DWORD desiredAccess) {
    std::string managerName = HandleName(manager);
    SC_HANDLE h = nullptr;
    if (IsOpen(manager) && manager->isManager) {
        Service *s = FindService(serviceName);
        if (s != nullptr) h = NewHandle(0, s->name);
    }
    calls.push_back("OpenServiceA(" + managerName + ", " + Quoted(serviceName) + ", " + Hex(desiredAccess) +
                    ") = " + (h == nullptr ? "NULL" : "service"));
    return h;
}

extern "C" BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, const char **arguments) {
    BOOL result = 0;
    Service *s = ServiceOf(service);
    if (s != nullptr && !s->running && !s->markedForDeletion) {
        s->running = 1;
        result = 1;
    }
    calls.push_back("StartServiceA(" + HandleName(service) + ", " + std::to_string(argumentCount) + ", " +
                    (arguments == nullptr ? "NULL" : "args") + ") = " + Flag(result));
    return result;
}

extern "C" BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS *status) {
    BOOL result = 0;
    Service *s = ServiceOf(service);
    if (s != nullptr && control == SERVICE_CONTROL_STOP) {
        if (s->running && s->acceptsStop) {
            s->running = 0;
            result = 1;
            if (status != nullptr) {
                *status = SERVICE_STATUS();
                status->dwServiceType = 0x10; // own process
                status->dwCurrentState = SERVICE_STOPPED;
            }
        }
    }
    calls.push_back("ControlService(" + HandleName(service) + ", " + std::to_string(control) + ") = " + Flag(result));
    RemoveDeletedServices();
    return result;
}

extern "C" BOOL DeleteService(SC_HANDLE service) {
    BOOL result = 0;
    Service *s = ServiceOf(service);
    if (s != nullptr && !s->markedForDeletion) {
        s->markedForDeletion = 1;
        result = 1;
    }
    calls.push_back("DeleteService(" + HandleName(service) + ") = " + Flag(result));
    return result;
}

extern "C" BOOL CloseServiceHandle(SC_HANDLE handle) {
    std::string name = HandleName(handle);
    BOOL result = 0;
    for (std::vector<StandinHandle *>::iterator it = openHandles.begin(); it != openHandles.end(); ++it) {
        if (*it == handle) {
            openHandles.erase(it);
            delete handle;
            result = 1;
            break;
        }
    }
    calls.push_back("CloseServiceHandle(" + name + ") = " + Flag(result));
    RemoveDeletedServices();
    return result;
}

void StandinReset() {
    for (StandinHandle *h : openHandles) delete h;
    openHandles.clear();
    services.clear();
    calls.clear();
    managerAccessGranted = 1;
}

void StandinInstall(const char *name, StandinState state) {
    if (state == StandinMissing || state == StandinMarkedForDeletion) return;
    services.push_back(Service{name, state != StandinStopped, state != StandinRunningRefusesStop, 0});
}

void StandinSetCaller(StandinCaller caller) {
    managerAccessGranted = caller == StandinAdministrator;
}

StandinState StandinStateOf(const char *name) {
    const Service *s = FindService(name);
    if (s == nullptr) return StandinMissing;
    if (s->markedForDeletion) return StandinMarkedForDeletion;
    if (!s->running) return StandinStopped;
    return s->acceptsStop ? StandinRunning : StandinRunningRefusesStop;
}

const std::vector<std::string> &StandinCalls() {
    return calls;
}

int StandinOpenHandleCount() {
    return static_cast<int>(openHandles.size());
}
