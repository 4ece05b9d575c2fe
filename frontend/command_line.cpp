#include "command_line.h"

#include <stdio.h> // NOLINT(modernize-deprecated-headers): the C runtime's own printf

namespace {

// Whole texts, equal once ASCII capitals are folded to lower case; no
// locale or code page takes part, so other bytes must match exactly.
int SameWord(const char *argument, const char *word) {
    for (;; ++argument, ++word) {
        unsigned char a = static_cast<unsigned char>(*argument);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 0x20);
        if (a != static_cast<unsigned char>(*word)) return 0;
        if (a == '\0') return 1;
    }
}

} // namespace

ServiceAction ParseCommandLine(int argc, char **argv) {
    if (argc > 1) {
        const char *argument = argv[1];
        if (SameWord(argument, "?") || SameWord(argument, "-help")) {
            PrintUsage();
            return ActionNone;
        }
        if (SameWord(argument, "-start")) return ActionStart;
        if (SameWord(argument, "-stop")) return ActionStop;
        if (SameWord(argument, "-u")) return ActionUninstall;
    }
    // No argument, or a word that is not ours: the same usage text.
    PrintUsage();
    return ActionNone;
}

void PrintUsage() {
    printf("Velorin ORVA Program Guide  Services Usage\n");
    printf("  Start     <stewmgr -start> \n");
    printf("  Stop      <stewmgr -stop> \n");
    printf("  Uninstall <stewmgr -u>    \n");
    printf("  Install   <velorins -i> (** only velorins.exe can Install Velorin  Services) \n");
    printf("  For Help  <stewmgr -help>\n");
}
