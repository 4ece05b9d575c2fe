// The demo service; what it does, and for whom, is in demo_service.h.
#include "demo_service.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

// The longest a slow service stays stopping when its quit file never
// comes.
const DWORD kSlowStopMilliseconds = 20000;
// How long the hung handler hangs (demo::HangMilliseconds, read once at
// the start): past the manager's wait, and then soon back, so that a
// control that Windows holds back until it has returned still gets
// through.
DWORD hangMilliseconds = 0;
const DWORD kPollMilliseconds = 100;

char logPath[MAX_PATH * 2];
char quitPath[MAX_PATH * 2 + 300];
char mode[16] = "";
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
    int length = std::snprintf(line, sizeof line, "%s%s%s\n", serviceName, demo::kLogSeparator, event);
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

// Waits until the quit file exists or the time has passed; how long it
// waited, in milliseconds.
DWORD WaitForQuit(DWORD milliseconds) {
    DWORD since = GetTickCount();
    while (!QuitRequested() && GetTickCount() - since < milliseconds) Sleep(kPollMilliseconds);
    return GetTickCount() - since;
}

// Called with the lock held.
void Report(DWORD state, DWORD waitHint) {
    if (stoppedReported) return;
    stoppedReported = state == SERVICE_STOPPED;
    status.dwCurrentState = state;
    status.dwWaitHint = waitHint;
    status.dwControlsAccepted = (state == SERVICE_RUNNING && !Is(demo::kNoStop)) ? SERVICE_ACCEPT_STOP : 0;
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
    Log(demo::kEventStopControl);
    if (Is(demo::kHang)) {
        ResetEvent(handlerIdle);
        char returned[64];
        (void)std::snprintf(returned, sizeof returned, "%s%lu ms", demo::kEventHandlerReturned,
                            static_cast<unsigned long>(WaitForQuit(hangMilliseconds)));
        Log(returned);
        SetEvent(handlerIdle);
        return NO_ERROR;
    }
    EnterCriticalSection(&reporting);
    if (ClaimStop()) {
        Report(SERVICE_STOP_PENDING, Is(demo::kSlowStop) ? kSlowStopMilliseconds + 1000 : 1000);
        SetEvent(stopRequested);
    }
    LeaveCriticalSection(&reporting);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, char **argv) {
    if (argc > 0 && argv[0] != nullptr) {
        (void)std::snprintf(serviceName, sizeof serviceName, "%s", argv[0]);
    }
    (void)std::snprintf(quitPath, sizeof quitPath, "%s",
                        demo::QuitFile(std::string(logPath), std::string(serviceName)).c_str());
    InitializeCriticalSection(&reporting);
    stopRequested = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    handlerIdle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    statusHandle = RegisterServiceCtrlHandlerExA(serviceName, Handler, nullptr);
    if (statusHandle == nullptr) return;
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // Logged first, so that whoever sees the service running finds the line.
    Log(demo::kEventRunning);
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
    if (byControl && Is(demo::kSlowStop)) WaitForQuit(kSlowStopMilliseconds);
    // A hung handler sees the quit file too: it returns before the stop.
    WaitForSingleObject(handlerIdle, hangMilliseconds);
    Log(demo::kEventStopped);
    EnterCriticalSection(&reporting);
    Report(SERVICE_STOPPED, 0);
    LeaveCriticalSection(&reporting);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        (void)std::fprintf(stderr, "usage: demo_service LOGFILE [%s|%s|%s|%s]\n", demo::kNormal, demo::kNoStop,
                           demo::kSlowStop, demo::kHang);
        return 2;
    }
    (void)std::snprintf(logPath, sizeof logPath, "%s", argv[1]);
    (void)std::snprintf(mode, sizeof mode, "%s", argc > 2 ? argv[2] : demo::kNormal);
    hangMilliseconds = demo::HangMilliseconds();
    char emptyName[] = "";
    SERVICE_TABLE_ENTRYA table[] = {{emptyName, ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
