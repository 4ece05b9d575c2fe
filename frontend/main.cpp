// stewmgr: starts, stops and uninstalls the program guide's services
// through the local service manager.
#include <stdlib.h> // NOLINT(modernize-deprecated-headers): the C runtime's own exit

#include "actions.h"
#include "command_line.h"

int main(int argc, char **argv) {
    exit(RunAction(ParseCommandLine(argc, argv)));
}
