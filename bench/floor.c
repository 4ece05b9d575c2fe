/* The floor for the benchmark: the least program that makes the same
   service-manager requests as stewmgr and prints the same lines, through
   the C runtime's printf, for the lower-case words only, with nothing else
   around them.  It repeats the texts on purpose: as the least program it
   stands alone. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

static int Stop(const char *name) {
    SERVICE_STATUS status;
    SC_HANDLE m = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE s = OpenServiceA(m, name, SERVICE_ALL_ACCESS);
    BOOL ok = ControlService(s, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(s);
    CloseServiceHandle(m);
    return ok;
}

int main(int argc, char **argv) {
    const char *word = argc > 1 ? argv[1] : "";
    if (strcmp(word, "-start") == 0) {
        printf("Trying to start Velorin ORVA Program Guide \n");
        SC_HANDLE m = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = OpenServiceA(m, "Velorin ORVA Program Guide", SERVICE_ALL_ACCESS);
        BOOL ok = StartServiceA(s, 0, NULL);
        CloseServiceHandle(s);
        CloseServiceHandle(m);
        printf(ok ? "Successfully started Velorin ORVA Program Guide \n"
                  : "Failed to start Velorin ORVA Program Guide \n");
        return 0;
    }
    if (strcmp(word, "-stop") == 0) {
        printf("Trying to stop Velorin Tavrel \n");
        printf(Stop("Velorin Tavrel") ? "Successfully stopped Velorin Tavrel \n" : "Failed to stop Velorin Tavrel \n");
        printf("Trying to stop Velorin ORVA Program Guide \n");
        printf(Stop("Velorin ORVA Program Guide") ? "Successfully stopped Velorin ORVA Program Guide \n"
                                                  : "Failed to stop Velorin ORVA Program Guide \n");
        return 0;
    }
    /* The usage lines again, on purpose: the floor is an independent
       minimal program, and shares no code with the one it measures. */
    printf("Velorin ORVA Program Guide  Services Usage\n");
    printf("  Start     <stewmgr -start> \n");
    printf("  Stop      <stewmgr -stop> \n");
    printf("  Uninstall <stewmgr -u>    \n");
    printf("  Install   <velorins -i> (** only velorins.exe can Install Velorin  Services) \n");
    printf("  For Help  <stewmgr -help>\n");
    return 1;
}
