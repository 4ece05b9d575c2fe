// start_service NAME: asks the service manager to start the service and
// prints its answer, "started" or the error that GetLastError gives
// (Wine's sc prints nothing when a start fails).  Exits 0 once started.
#include <windows.h>

#include <cstdio>

namespace {

int failed(const char *call) {
    std::printf("%s failed with error %lu\n", call, GetLastError());
    return 1;
}

} // namespace

int wmain(int argc, wchar_t **argv) { // NOLINT(misc-use-internal-linkage): the runtime's startup calls it
    if (argc != 2) {
        (void)std::fputs("usage: start_service NAME\n", stderr);
        return 2;
    }
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return failed("OpenSCManagerW");
    }
    SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_START);
    if (service == nullptr) {
        int status = failed("OpenServiceW");
        CloseServiceHandle(manager);
        return status;
    }
    int status = 0;
    if (StartServiceW(service, 0, nullptr)) {
        std::puts("started");
    } else {
        status = failed("StartServiceW");
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}
