// The usage text as the user must see it, byte for byte: the tests'
// expectation, written out apart from the code that prints it.
#ifndef STEWMGR_EXPECTED_USAGE_H
#define STEWMGR_EXPECTED_USAGE_H

const char kExpectedUsage[] =
    "Velorin ORVA Program Guide  Services Usage\n"
    "  Start     <stewmgr -start> \n"
    "  Stop      <stewmgr -stop> \n"
    "  Uninstall <stewmgr -u>    \n"
    "  Install   <velorins -i> (** only velorins.exe can Install Velorin  Services) \n"
    "  For Help  <stewmgr -help>\n";

#endif
