// The action sequences: which service gets which request, in which order,
// and the lines that announce and report each one.
#ifndef STEWMGR_ACTIONS_H
#define STEWMGR_ACTIONS_H

#include "command_line.h"

// Runs the action and returns the process's exit status: 1 for ActionNone
// (the usage text has been printed), 0 after any action whatever its
// outcome, since the outcome lines carry the result.
int RunAction(ServiceAction action);

#endif
