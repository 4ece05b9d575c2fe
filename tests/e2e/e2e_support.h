// What the end-to-end cases need of Windows: running stewmgr.exe as a
// child with its output on pipes, and the two services registered as the
// demo service, in a known state, through the service manager's own API.
// Every wait is bounded and fails at once on a state that cannot turn into
// the one waited for.
#ifndef STEWMGR_E2E_SUPPORT_H
#define STEWMGR_E2E_SUPPORT_H

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The longest a case waits for a child, and by default for a service's
// state.
const DWORD kWaitMilliseconds = 60000;

// ---- Files and texts ----

std::wstring Widen(const std::string &utf8);
std::string Narrow(const std::wstring &wide); // UTF-8, for messages
std::wstring FolderOf(const std::wstring &path);
std::wstring ThisExe();
bool FileExists(const std::wstring &path);
std::string ReadFileBytes(const std::wstring &path);
bool WriteFileBytes(const std::wstring &path, const std::string &bytes);

// The text as the program's text-mode stdout writes it: LF as CR LF.
std::string AsWritten(const std::string &text);

// One command line from arguments, quoted so that the runtime splits it
// back into exactly these arguments.
std::wstring QuoteArgument(const std::wstring &argument);
std::wstring CommandLine(const std::wstring &program, const std::vector<std::wstring> &arguments);

// Wine, recognised by wine_get_version in ntdll; "" on Windows.
std::string WineVersion();
// The system's version as RtlGetVersion tells it.
DWORD WindowsBuild();

// ---- Processes ----

struct Outcome {
    bool started = false;
    bool finished = false; // within the launch's wait
    DWORD status = 0;
    std::string out; // read after the process has ended
    std::string err;
    DWORD error = 0; // GetLastError when it did not start
};

struct Launch {
    std::wstring application;                   // the exe to run
    std::wstring commandLine;                   // exactly what the child gets
    std::wstring directory;                     // "" for ours
    HANDLE token = nullptr;                     // run as this token (CreateProcessAsUserW)
    bool closeOutputAtOnce = false;             // the reader of stdout goes away at once
    DWORD waitMilliseconds = kWaitMilliseconds; // the longest Finish waits for it
};

// A started child; Finish collects it.
struct Child {
    PROCESS_INFORMATION process{};
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    DWORD waitMilliseconds = kWaitMilliseconds;
    Outcome outcome;
};

Child Start(const Launch &launch);
// Whether the started child has not ended within this wait for it.
bool StillRunning(const Child &child, DWORD milliseconds);
Outcome Finish(Child &child);
Outcome Run(const Launch &launch);

// ---- Services ----

enum class Mode { Normal, NoStop, SlowStop, Hang };
// ProcessGone: reported running or stopping, and its process has ended
// (under racing stop controls Wine's manager can go on reporting a
// service whose process it ended as running, or for good as stopping).
enum class State { Gone, Stopped, Running, StartPending, StopPending, ProcessGone, Other };

const char *ModeName(Mode mode);
const char *StateName(State state);

// The moments at which a case of the suite's own may act on a service
// while the suite works on it: its seam for changing a service between
// two of the suite's steps, as somebody else might.
enum class Moment {
    StatusRead,   // its status read, its process not yet looked at
    BeforeStop,   // opened to be sent a stop control, not yet checked again
    BeforeChange, // opened to be given a new command line, not yet checked again
    BeforeDelete, // opened to be deleted, not yet checked again
    BeforeStart,  // reported running with its process gone, opened to be
                  // started again, not yet checked again
};
using Hook = std::function<void(Moment moment, const std::wstring &name)>;

// The demo service under a name, as a case wants it.
struct Arrangement {
    State state; // Gone, Stopped or Running
    Mode mode;
};

class Services {
public:
    // waitSeconds: the longest a wait for a service's state lasts.
    Services(std::wstring demo, std::wstring log, DWORD waitSeconds);
    ~Services();
    Services(const Services &) = delete;
    Services &operator=(const Services &) = delete;

    // "" when each name is free or ours (registered as this folder's demo
    // service), else what is wrong: a foreign service is never touched.
    std::string CheckNamesAreOurs(const std::vector<std::wstring> &names);

    // Brings the service to the setup; "" or what went wrong.
    std::string Arrange(const std::wstring &name, Arrangement setup);
    // Every change to an existing service is made only after the service
    // has been checked again to be this folder's demo service.
    // Removes every service this object created or arranged.
    std::string RemoveAll();

    State StateOf(const std::wstring &name);
    // Waits until the service is in the state, for the services' wait or
    // for limitSeconds; "" or what it is instead.  Only a state that
    // nothing turns into the one wanted (gone, or stopped when it should
    // run) ends the wait early: any other is judged at the end of it, as
    // the manager may not have caught up yet.
    std::string WaitFor(const std::wstring &name, State wanted, DWORD limitSeconds = 0);

    // The log: ("<service>", "<event>") in order.
    std::vector<std::pair<std::string, std::string>> Logged();
    void ClearLog();
    // Ends a service through its quit file, never by another control, and
    // waits until it is so (Gone for one marked for deletion).
    std::string Release(const std::wstring &name, State after = State::Stopped);

    // Called at each Moment from now on; nullptr for none.
    void SetHook(Hook hook);

private:
    std::string CheckOurs(SC_HANDLE service, const std::wstring &name);
    std::string StopForArrangement(const std::wstring &name, State state);
    std::string Revive(const std::wstring &name);
    std::string Remove(const std::wstring &name);
    std::string Register(const std::wstring &name, Mode mode, SC_HANDLE *service);
    std::wstring BinaryPath(Mode mode) const;
    void At(Moment moment, const std::wstring &name);

    SC_HANDLE manager_;
    std::wstring demo_;
    std::wstring log_;
    DWORD waitMilliseconds_;
    std::map<std::wstring, Mode> modes_; // what we registered, in which mode
    Hook hook_;
};

} // namespace e2e

#endif
