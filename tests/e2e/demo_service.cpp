// A tiny Windows service for the end-to-end tests.
//
//   demo_service.exe LOGFILE MODE
//
// Registered under any name, it appends one line per event to LOGFILE:
// "<service name>: running", "<service name>: stop control received",
// "<service name>: stopped".  MODE:
//   normal    accepts the stop control and stops at once
//   nostop    does not accept the stop control
//   slowstop  accepts it, then goes on running for a while before it
//             stops
//   hang      its stop handler does not return (until the quit file below
//             exists): the manager's control request times out
// Whatever the mode, the service stops cleanly, as if it had finished its
// work, once a file named "LOGFILE.<service name>.quit" exists: the way
// tests end a service that will not take the stop control, or whose
// handler hangs (a second control to such a service is never sent: Wine's
// manager deadlocks on it).
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const DWORD kSlowStopMilliseconds = 4000;

char logPath[MAX_PATH * 2];
char quitPath[MAX_PATH * 2 + 300];
char mode[16] = "normal";
char serviceName[256] = "demo";
SERVICE_STATUS_HANDLE statusHandle;
SERVICE_STATUS status;
HANDLE stopRequested;

void Log(const char *event) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "%s: %s\n", serviceName, event);
    if (length < 0) return;
    HANDLE file = CreateFileA(logPath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written;
    WriteFile(file, line, static_cast<DWORD>(length), &written, nullptr);
    CloseHandle(file);
}

// The tests' way to end a service that will not take the stop control.
bool QuitRequested() {
    return GetFileAttributesA(quitPath) != INVALID_FILE_ATTRIBUTES;
}

void Report(DWORD state, DWORD waitHint) {
    status.dwCurrentState = state;
    status.dwWaitHint = waitHint;
    status.dwControlsAccepted =
        (state == SERVICE_RUNNING && std::strcmp(mode, "nostop") != 0) ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI Handler(DWORD control, DWORD /*eventType*/, void * /*eventData*/, void * /*context*/) {
    if (control == SERVICE_CONTROL_STOP) {
        Log("stop control received");
        if (std::strcmp(mode, "hang") == 0) {
            while (!QuitRequested()) Sleep(100);
        }
        // A slow service goes on reporting itself running for a while.
        if (std::strcmp(mode, "slowstop") != 0) Report(SERVICE_STOP_PENDING, 1000);
        SetEvent(stopRequested);
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI ServiceMain(DWORD argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr) {
        (void)std::snprintf(serviceName, sizeof serviceName, "%s", argv[0]);
    }
    (void)std::snprintf(quitPath, sizeof quitPath, "%s.%s.quit", logPath, serviceName);
    statusHandle = RegisterServiceCtrlHandlerExA(serviceName, Handler, nullptr);
    if (statusHandle == nullptr) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Logged first, so that whoever sees the service running finds the line.
    Log("running");
    Report(SERVICE_RUNNING, 0);
    while (WaitForSingleObject(stopRequested, 100) == WAIT_TIMEOUT) {
        if (QuitRequested()) break;
    }
    if (std::strcmp(mode, "slowstop") == 0) Sleep(kSlowStopMilliseconds);
    Log("stopped");
    Report(SERVICE_STOPPED, 0);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: demo_service LOGFILE [normal|nostop|slowstop|hang]\n");
        return 2;
    }
    (void)std::snprintf(logPath, sizeof logPath, "%s", argv[1]);
    if (argc > 2) (void)std::snprintf(mode, sizeof mode, "%s", argv[2]);
    char emptyName[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{emptyName, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
