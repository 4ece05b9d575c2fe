// A tiny Windows service to act on: the end-to-end suite, tools/sandbox
// and the benchmark register it under the names of the product's services.
//
//   "EXE" "LOGFILE" MODE
//
// This comment is its contract; every user of it follows it.  The C++
// ones take its names and forms from here, the Python ones from
// tools/lib/stewtools/demo_contract.py, which mirrors this header.
//
// Registered under any name, it appends one line per event to LOGFILE:
// "<service name>: running", "<service name>: stop control received",
// "<service name>: stopped".  MODE:
//   normal    accepts the stop control and stops at once
//   nostop    does not accept the stop control
//   slowstop  accepts it, reports itself stopping and stays so until its
//             quit file exists (20 s at most)
//   hang      its stop handler does not return for 35 s, longer than any
//             manager waits for it (Wine 10 s, Windows 30 s), so the
//             control request times out; then it logs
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

#include <string>

namespace demo {

// MODE, as the service's command line gives it.
constexpr char kNormal[] = "normal";
constexpr char kNoStop[] = "nostop";
constexpr char kSlowStop[] = "slowstop";
constexpr char kHang[] = "hang";

// The events of the log, each after "<service name>" and kLogSeparator.
constexpr char kLogSeparator[] = ": ";
constexpr char kEventRunning[] = "running";
constexpr char kEventStopControl[] = "stop control received";
constexpr char kEventStopped[] = "stopped";
// The hang mode's last event: this, then "<N> ms".
constexpr char kEventHandlerReturned[] = "stop handler returned after ";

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
    return log + Text<Char>(".") + name + Text<Char>(".quit");
}

} // namespace demo

#endif
