// Command recognition and the usage text.
#ifndef STEWMGR_COMMAND_LINE_H
#define STEWMGR_COMMAND_LINE_H

enum ServiceAction {
    ActionNone = 0, // nothing to do; the usage text has been printed
    ActionStop = 1,
    ActionStart = 2,
    ActionUninstall = 3
};

// Looks at argv[1] only, without regard to the case of ASCII letters.
// Prints the usage text and returns ActionNone for no argument, "?",
// "-help" or anything unrecognised; prints nothing otherwise.
ServiceAction ParseCommandLine(int argc, char **argv);

// Writes the six usage lines to standard output.
void PrintUsage();

#endif
