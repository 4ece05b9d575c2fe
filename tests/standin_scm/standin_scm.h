// Setting up and inspecting the in-memory stand-in service manager.
//
// Behind the service API of include/windows.h is a small service database
// that tests fill, and a record of every call, of every request that
// reached a service, and of every handle still open, so tests can check
// the requests as well as their effect.
#ifndef STEWMGR_STANDIN_SCM_H
#define STEWMGR_STANDIN_SCM_H

#include <string>
#include <vector>

// ---- Setting up the database ----

// Empties the database and the records, forgets (and frees) handles still
// open, and grants full access again.
void StandinReset();

// Adds a service.  running: 1 if it is running now.  acceptsStop: 1 if it
// accepts the stop control while running.
void StandinAddService(const char *name, int running, int acceptsStop);

// Whether the caller may open the manager with full access: 1 (the default)
// for an administrator, 0 for a user without the rights to administer
// services.
void StandinSetManagerAccess(int granted);

// ---- Inspecting it ----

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

// What each service was asked, in order: every OpenServiceA, and every
// start, control and deletion on a service handle, as
// "<service name>: <request> = <result>", e.g.
//   Velorin Tavrel: open = H2
//   Velorin Tavrel: stop = 1
// The name is the one asked for (open) or the service's own (the rest).
const std::vector<std::string> &StandinRequests();

// Handles opened and not yet closed, as "H<n>".
std::vector<std::string> StandinOpenHandles();

#endif
