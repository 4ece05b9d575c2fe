// stewmgr: starts, stops and uninstalls the program guide's services
// through the local service manager.
#include <cstdlib>

#include "actions.h"
#include "command_line.h"

#ifdef _WIN32
#include "narrow_arguments.h"

int wmain(int argc, wchar_t **argv) {
    exit(RunAction(ParseCommandLine(argc, NarrowArguments(argc, argv))));
}
#else
int main(int argc, char **argv) {
    exit(RunAction(ParseCommandLine(argc, argv)));
}
#endif
