// The floor for the benchmark: the least program that makes the same
// service-manager requests as stewmgr and prints the same lines, for the
// lower-case words only, with nothing else around them.
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
    const char *word = argc > 1 ? argv[1] : "";
    SERVICE_STATUS status;
    if (std::strcmp(word, "-start") == 0) {
        printf("Trying to start Velorin ORVA Program Guide \n");
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = OpenServiceA(m, "Velorin ORVA Program Guide", SERVICE_ALL_ACCESS);
        BOOL ok = StartServiceA(s, 0, nullptr);
        CloseServiceHandle(s);
        CloseServiceHandle(m);
        printf(ok ? "Successfully started Velorin ORVA Program Guide \n" : "Failed to start Velorin ORVA Program Guide \n");
        return 0;
    }
    if (std::strcmp(word, "-stop") == 0) {
        printf("Trying to stop Velorin Tavrel \n");
        SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = OpenServiceA(m, "Velorin Tavrel", SERVICE_ALL_ACCESS);
        BOOL ok = ControlService(s, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(s);
        CloseServiceHandle(m);
        printf(ok ? "Successfully stopped Velorin Tavrel \n" : "Failed to stop Velorin Tavrel \n");
        printf("Trying to stop Velorin ORVA Program Guide \n");
        m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        s = OpenServiceA(m, "Velorin ORVA Program Guide", SERVICE_ALL_ACCESS);
        ok = ControlService(s, SERVICE_CONTROL_STOP, &status);
        CloseServiceHandle(s);
        CloseServiceHandle(m);
        printf(ok ? "Successfully stopped Velorin ORVA Program Guide \n"
                  : "Failed to stop Velorin ORVA Program Guide \n");
        return 0;
    }
    printf("Velorin ORVA Program Guide  Services Usage\n");
    printf("  Start     <stewmgr -start> \n");
    printf("  Stop      <stewmgr -stop> \n");
    printf("  Uninstall <stewmgr -u>    \n");
    printf("  Install   <velorins -i> (** only velorins.exe can Install Velorin  Services) \n");
    printf("  For Help  <stewmgr -help>\n");
    return 1;
}
