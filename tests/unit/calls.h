// The stand-in's call log as the tests expect it, built from what each
// operation opens and asks rather than written out line by line.  Every
// operation opens its own connection and its own service handle and
// closes both, service first:
//   OnService(expected::tavrel_service, {Stop(expected::tavrel_service, 1)})
// is the connection, the service opened, the stop control accepted, and
// the two closes.
#ifndef STEWMGR_CALLS_H
#define STEWMGR_CALLS_H

#include <initializer_list>
#include <string>
#include <vector>

using Calls = std::vector<std::string>;

inline std::string Quote(const char *name) {
    return "\"" + std::string(name) + "\"";
}

inline std::string Start(const char *name, int result) {
    return "StartServiceA(" + Quote(name) + ", 0, NULL) = " + std::to_string(result);
}

inline std::string Stop(const char *name, int result) {
    return "ControlService(" + Quote(name) + ", 1) = " + std::to_string(result);
}

inline std::string Delete(const char *name, int result) {
    return "DeleteService(" + Quote(name) + ") = " + std::to_string(result);
}

// One operation on an installed service: connect, open, the work, close.
inline Calls OnService(const char *name, std::initializer_list<std::string> work) {
    Calls calls = {"OpenSCManagerA(NULL, NULL, 0xF003F) = manager",
                   "OpenServiceA(manager, " + Quote(name) + ", 0xF01FF) = service"};
    calls.insert(calls.end(), work.begin(), work.end());
    calls.emplace_back("CloseServiceHandle(" + Quote(name) + ") = 1");
    calls.emplace_back("CloseServiceHandle(manager) = 1");
    return calls;
}

// One operation on a service the manager does not know.
inline Calls NoSuchService(const char *name) {
    return {"OpenSCManagerA(NULL, NULL, 0xF003F) = manager",
            "OpenServiceA(manager, " + Quote(name) + ", 0xF01FF) = NULL", "CloseServiceHandle(manager) = 1"};
}

// One operation by a caller without the rights to administer services.
inline Calls ManagerRefused() {
    return {"OpenSCManagerA(NULL, NULL, 0xF003F) = NULL"};
}

// Of a call log, only what is asked of the services: each start, stop
// control and deletion, in order.
inline Calls Requests(const Calls &calls) {
    Calls requests;
    for (const std::string &call : calls) {
        if (call.rfind("StartServiceA(", 0) == 0 || call.rfind("ControlService(", 0) == 0 ||
            call.rfind("DeleteService(", 0) == 0) {
            requests.push_back(call);
        }
    }
    return requests;
}

#endif
