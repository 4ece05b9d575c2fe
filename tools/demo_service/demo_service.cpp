// A tiny Windows service to act on: the end-to-end suite, tools/sandbox
// and the benchmark register it under the names of the product's services.
//
//   demo_service.exe LOGFILE MODE
//
// This comment is its contract; every user of it follows it.
//
// Registered under any name, it appends one line per event to LOGFILE:
// "<service name>: running", "<service name>: stop control received",
// "<service name>: stopped".  MODE:
//   normal    accepts the stop control and stops at once
//   nostop    does not accept the stop control
//   slowstop  accepts it, reports itself stopping and takes a few seconds
//             to stop
//   hang      its stop handler does not return for longer than any
//             manager waits for it (Wine 10 s, Windows 30 s), so the
//             control request times out; then it returns without having
//             changed anything
// Whatever the mode, the service stops cleanly, as if it had finished its
// work, once a file named "LOGFILE.<service name>.quit" exists; a hung
// handler returns at once then too.  That file is how a service that will
// not take the stop control, or whose handler hangs, is ended: send such
// a service no second stop control (Wine's manager deadlocks on it, and
// ends the process of a service still running).
//
// What the manager is told: RUNNING once started; once a stop is under
// way (a stop control accepted, or the quit file seen, whichever comes
// first), STOP_PENDING if the stop control came first, then STOPPED, and
// nothing after STOPPED.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

const DWORD kSlowStopMilliseconds = 4000;
const DWORD kHangMilliseconds = 45000;
const DWORD kPollMilliseconds = 100;

char logPath[MAX_PATH * 2];
char quitPath[MAX_PATH * 2 + 300];
char mode[16] = "normal";
char serviceName[256] = "demo";
SERVICE_STATUS_HANDLE statusHandle;
SERVICE_STATUS status;

// Who reports what: the lock orders the handler's STOP_PENDING before
// ServiceMain's STOPPED, and nothing is reported after STOPPED.
CRITICAL_SECTION reporting;
bool stopUnderWay = false;
bool stoppedReported = false;
HANDLE stopRequested; // set by the handler once it has reported STOP_PENDING
HANDLE handlerIdle;   // cleared while a hung handler is inside

bool Is(const char *name) {
    return std::strcmp(mode, name) == 0;
}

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

bool QuitRequested() {
    return GetFileAttributesA(quitPath) != INVALID_FILE_ATTRIBUTES;
}

// Called with the lock held.
void Report(DWORD state, DWORD waitHint) {
    if (stoppedReported) return;
    stoppedReported = state == SERVICE_STOPPED;
    status.dwCurrentState = state;
    status.dwWaitHint = waitHint;
    status.dwControlsAccepted = (state == SERVICE_RUNNING && !Is("nostop")) ? SERVICE_ACCEPT_STOP : 0;
    SetServiceStatus(statusHandle, &status);
}

// Marks the stop as under way; true for the first caller only.
bool ClaimStop() {
    bool first = !stopUnderWay;
    stopUnderWay = true;
    return first;
}

DWORD WINAPI Handler(DWORD control, DWORD /*eventType*/, void * /*eventData*/, void * /*context*/) {
    if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
    if (control != SERVICE_CONTROL_STOP) return ERROR_CALL_NOT_IMPLEMENTED;
    Log("stop control received");
    if (Is("hang")) {
        ResetEvent(handlerIdle);
        DWORD since = GetTickCount();
        while (!QuitRequested() && GetTickCount() - since < kHangMilliseconds) Sleep(kPollMilliseconds);
        SetEvent(handlerIdle);
        return NO_ERROR;
    }
    EnterCriticalSection(&reporting);
    if (ClaimStop()) {
        Report(SERVICE_STOP_PENDING, Is("slowstop") ? kSlowStopMilliseconds + 1000 : 1000);
        SetEvent(stopRequested);
    }
    LeaveCriticalSection(&reporting);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr) {
        (void)std::snprintf(serviceName, sizeof serviceName, "%s", argv[0]);
    }
    (void)std::snprintf(quitPath, sizeof quitPath, "%s.%s.quit", logPath, serviceName);
    InitializeCriticalSection(&reporting);
    stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    handlerIdle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    statusHandle = RegisterServiceCtrlHandlerExA(serviceName, Handler, nullptr);
    if (statusHandle == nullptr) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // Logged first, so that whoever sees the service running finds the line.
    Log("running");
    EnterCriticalSection(&reporting);
    Report(SERVICE_RUNNING, 0);
    LeaveCriticalSection(&reporting);
    bool byControl = false;
    for (;;) {
        if (WaitForSingleObject(stopRequested, kPollMilliseconds) == WAIT_OBJECT_0) {
            byControl = true;
            break;
        }
        if (!QuitRequested()) continue;
        EnterCriticalSection(&reporting);
        byControl = !ClaimStop(); // the handler may have claimed it just now
        LeaveCriticalSection(&reporting);
        break;
    }
    if (byControl && Is("slowstop")) Sleep(kSlowStopMilliseconds);
    // A hung handler sees the quit file too: it returns before the stop.
    WaitForSingleObject(handlerIdle, kHangMilliseconds);
    Log("stopped");
    EnterCriticalSection(&reporting);
    Report(SERVICE_STOPPED, 0);
    LeaveCriticalSection(&reporting);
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
