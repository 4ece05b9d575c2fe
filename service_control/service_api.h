// The service manager's API: Windows' own where there is one, the
// in-memory stand-in everywhere else.  Both spell the names the same way.
#ifndef STEWMGR_SERVICE_API_H
#define STEWMGR_SERVICE_API_H

#ifdef _WIN32
#include <windows.h>
#else
#include "standin_scm.h"
#endif

#endif
