// stewmgr on Windows: starts, stops and uninstalls the program guide's
// services through the local service manager.  The runtime hands over the
// arguments as it split them, in UTF-16; they are made 8-bit here, without
// the runtime's best-fit mapping.
#include <stdlib.h> // NOLINT(modernize-deprecated-headers): the C runtime's own exit

#include "actions.h"
#include "command_line.h"
#include "narrow_arguments.h"

int wmain(int argc, wchar_t **argv) { // NOLINT(misc-use-internal-linkage): the runtime's startup calls it
    NarrowArgumentVector narrow = NarrowArguments(argc, argv);
    exit(RunAction(ParseCommandLine(narrow.count, narrow.vector)));
}
