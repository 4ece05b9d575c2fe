// A tiny Windows service to act on: the end-to-end suite, tools/sandbox
// and the benchmark register it under the names of the product's services.
//
//   "EXE" "LOGFILE" MODE
//
// This comment is its contract; every user of it follows it.  Its words
// (MODE, the events, the quit file's ending) are written once, in
// tools/lib/stewtools/demo_contract.py, which the Python users import and
// which CMake writes into demo_contract.h for the C++ ones, included
// here; the forms below are spelled once in each language.
//
// Registered under any name, it appends one line per event to LOGFILE:
// "<service name>: running", "<service name>: stop control received",
// "<service name>: stopped".  MODE:
//   normal    accepts the stop control and stops at once
//   nostop    does not accept the stop control
//   slowstop  accepts it, reports itself stopping and stays so until its
//             quit file exists (20 s at most)
//   hang      its stop handler does not return until the manager's wait
//             for it (ManagerWaitMilliseconds below) has run out and
//             kHangMarginMilliseconds more have passed, so the control
//             request times out; then it logs
//             "<service name>: stop handler returned after <N> ms" and
//             returns without having changed anything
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
#ifndef STEWMGR_DEMO_SERVICE_H
#define STEWMGR_DEMO_SERVICE_H

#include "demo_contract.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace demo {

// How long the service manager waits for a service to start or to answer
// a control, in milliseconds: the ServicesPipeTimeout value under
// HKLM\SYSTEM\CurrentControlSet\Control, read by Windows' manager when
// the system starts (a REG_DWORD) and by Wine's services.exe when it
// starts (a REG_SZ of decimal digits: Wine ignores a REG_DWORD there).
// Each form is taken only where its manager takes it.  Absent, unreadable
// or 0: Windows waits 30 s, and so is it taken here under Wine too, whose
// 10 s it outlasts.
constexpr unsigned long kDefaultManagerWaitMilliseconds = 30000;
// How much longer than that wait a hung handler hangs: the manager has
// given up on it well before it returns, however busy the machine.
constexpr unsigned long kHangMarginMilliseconds = 5000;

inline bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline unsigned long ManagerWaitMilliseconds() {
    HKEY control = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", 0, KEY_QUERY_VALUE, &control) !=
        ERROR_SUCCESS) {
        return kDefaultManagerWaitMilliseconds;
    }
    union {
        DWORD number;
        wchar_t text[32];
    } value{};
    DWORD type = 0;
    DWORD size = sizeof value - sizeof(wchar_t); // a text is left NUL-ended
    LONG read =
        RegQueryValueExW(control, L"ServicesPipeTimeout", nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    RegCloseKey(control);
    unsigned long milliseconds = 0;
    if (read == ERROR_SUCCESS && !UnderWine() && type == REG_DWORD && size == sizeof(DWORD)) {
        milliseconds = value.number;
    } else if (read == ERROR_SUCCESS && UnderWine() && type == REG_SZ) {
        milliseconds = std::wcstoul(value.text, nullptr, 10);
    }
    return milliseconds == 0 ? kDefaultManagerWaitMilliseconds : milliseconds;
}

// How long the hang mode's handler hangs.
inline unsigned long HangMilliseconds() {
    return ManagerWaitMilliseconds() + kHangMarginMilliseconds;
}

// ASCII text in the character type that a caller's paths are in.
template <typename Char> std::basic_string<Char> Text(const char *ascii) {
    std::basic_string<Char> text;
    for (; *ascii != '\0'; ++ascii) text += static_cast<Char>(*ascii);
    return text;
}

// The command line a service runs it with: "EXE" "LOGFILE" MODE.
template <typename Char>
std::basic_string<Char> CommandLine(const std::basic_string<Char> &exe, const std::basic_string<Char> &log,
                                    const char *mode) {
    return Text<Char>("\"") + exe + Text<Char>("\" \"") + log + Text<Char>("\" ") + Text<Char>(mode);
}

// The quit file of the service registered as name: "LOGFILE.<name>.quit".
template <typename Char>
std::basic_string<Char> QuitFile(const std::basic_string<Char> &log, const std::basic_string<Char> &name) {
    return log + Text<Char>(".") + name + Text<Char>(kQuitSuffix);
}

} // namespace demo

#endif
