// Start, stop, or stop and delete one service of the local computer's
// service manager, named by its service (key) name.  Each call opens its
// own connection and service handle and closes both before it returns.
// Result: 1 on success, 0 on any failure.
#ifndef STEWMGR_SERVICE_CONTROL_H
#define STEWMGR_SERVICE_CONTROL_H

// Asks the manager to start the service, with no arguments.
int StartNamedService(const char *name);

// Sends the service the stop control; 1 means the control was accepted,
// not that the service has stopped yet.
int StopNamedService(const char *name);

// Sends the stop control (its result does not matter, so a stopped service
// is removed too), then marks the service for deletion at once.  1 when the
// deletion was accepted.
int UninstallNamedService(const char *name);

#endif
