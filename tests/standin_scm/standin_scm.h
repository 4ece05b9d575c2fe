// Setting up and inspecting the in-memory stand-in service manager.
//
// Behind the service API of include/windows.h is a small service database
// that tests fill, and a log of every call made to it, so tests can check
// the requests as well as their effect.
#ifndef STEWMGR_STANDIN_SCM_H
#define STEWMGR_STANDIN_SCM_H

#include <string>
#include <vector>

// What a service is, as tests set it up and read it back.
enum StandinState {
    StandinMissing,            // not in the database
    StandinStopped,            // installed, not running
    StandinRunning,            // running, accepts the stop control
    StandinRunningRefusesStop, // running, refuses the stop control
    StandinMarkedForDeletion   // still running, removed once it stops
};

// Who is asking: an administrator may open the manager with full access, a
// user without the rights to administer services may not.
enum StandinCaller { StandinAdministrator, StandinWithoutRights };

// ---- Setting up ----

// Empties the database and the log, forgets (and frees) handles still open,
// and makes the caller an administrator again.
void StandinReset();

// Puts a service in the database in the given state (StandinMissing and
// StandinMarkedForDeletion add nothing).
void StandinInstall(const char *name, StandinState state);

void StandinSetCaller(StandinCaller caller);

// ---- Inspecting ----

StandinState StandinStateOf(const char *name);

// Every call so far, one line each.  Handles appear as what they refer to,
// "manager" or the service's name as the manager stores it, e.g.
//   OpenSCManagerA(NULL, NULL, 0xF003F) = manager
//   OpenServiceA(manager, "Some Service", 0xF01FF) = service
//   ControlService("Some Service", 1) = 1
//   CloseServiceHandle("Some Service") = 1
//   CloseServiceHandle(manager) = 1
// A failed open returns NULL; a handle that is not open shows as "closed".
const std::vector<std::string> &StandinCalls();

// Handles opened and not yet closed.
int StandinOpenHandleCount();

#endif
