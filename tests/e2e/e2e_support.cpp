#include "e2e_support.h"

#include "demo_service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace e2e {

namespace {

const DWORD kPollMilliseconds = 50;
const DWORD kPipeBytes = 1 << 20;

DWORD Elapsed(DWORD since) {
    return GetTickCount() - since;
}

// "<what> of '<name>'<purpose> failed with error N", the error read
// first, before anything else can change it.
std::string LastError(const char *what, const std::wstring &name = {}, const char *purpose = "") {
    DWORD error = GetLastError();
    std::string text = what;
    if (!name.empty()) text += " of '" + Narrow(name) + "'";
    return text + purpose + " failed with error " + std::to_string(error);
}

// Everything the pipe holds now; the writer has ended, so this is all.
std::string Drain(HANDLE pipe) {
    std::string bytes;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!ReadFile(pipe, chunk.data(), available, &got, nullptr) || got == 0) break;
        bytes.append(chunk, 0, got);
    }
    return bytes;
}

bool MakePipe(HANDLE *read, HANDLE *write) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(read, write, &inherit, kPipeBytes)) return false;
    // Only the child's end is inherited.
    return SetHandleInformation(*read, HANDLE_FLAG_INHERIT, 0) != 0;
}

State FromStatus(DWORD state) {
    switch (state) {
    case SERVICE_STOPPED:
        return State::Stopped;
    case SERVICE_RUNNING:
        return State::Running;
    case SERVICE_START_PENDING:
        return State::StartPending;
    case SERVICE_STOP_PENDING:
        return State::StopPending;
    default:
        return State::Other;
    }
}

std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; });
    return text;
}

} // namespace

// ---- Files and texts ----

std::wstring Widen(const std::string &utf8) {
    if (utf8.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring &wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

std::wstring FolderOf(const std::wstring &path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

std::wstring ThisExe() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

bool FileExists(const std::wstring &path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string ReadFileBytes(const std::wstring &path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

bool WriteFileBytes(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::string AsWritten(const std::string &text) {
    std::string bytes;
    for (char c : text) {
        if (c == '\n') bytes += '\r';
        bytes += c;
    }
    return bytes;
}

// The rules the runtime splits by: blanks and tabs separate, quotes group,
// backslashes are literal except before a quote.
std::wstring QuoteArgument(const std::wstring &argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring CommandLine(const std::wstring &program, const std::vector<std::wstring> &arguments) {
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring &argument : arguments) line += L" " + QuoteArgument(argument);
    return line;
}

std::string WineVersion() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return {};
    using WineGetVersion = const char *(*)();
    auto get = reinterpret_cast<WineGetVersion>(reinterpret_cast<void *>(GetProcAddress(ntdll, "wine_get_version")));
    return get == nullptr ? std::string() : std::string(get());
}

DWORD WindowsBuild() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    using RtlGetVersion = LONG(WINAPI *)(OSVERSIONINFOW *);
    auto get = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (get == nullptr || get(&version) != 0) return 0;
    return version.dwBuildNumber;
}

// ---- Processes ----

// Starts the child, with pipes of its own.
Child Start(const Launch &launch) {
    Child child;
    child.waitMilliseconds = launch.waitMilliseconds;
    HANDLE outWrite = nullptr;
    HANDLE errWrite = nullptr;
    if (!MakePipe(&child.out, &outWrite) || !MakePipe(&child.err, &errWrite)) {
        child.outcome.error = GetLastError();
        return child;
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul;
    startup.hStdOutput = outWrite;
    startup.hStdError = errWrite;
    std::wstring line = launch.commandLine; // CreateProcessW may write to it
    const wchar_t *directory = launch.directory.empty() ? nullptr : launch.directory.c_str();
    BOOL started = launch.token != nullptr
                       ? CreateProcessAsUserW(launch.token, launch.application.c_str(), line.data(), nullptr, nullptr,
                                              TRUE, 0, nullptr, directory, &startup, &child.process)
                       : CreateProcessW(launch.application.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        directory, &startup, &child.process);
    child.outcome.error = started ? 0 : GetLastError();
    child.outcome.started = started != 0;
    CloseHandle(outWrite);
    CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (launch.closeOutputAtOnce) {
        CloseHandle(child.out);
        child.out = nullptr;
    }
    return child;
}

bool StillRunning(const Child &child, DWORD milliseconds) {
    return child.outcome.started && WaitForSingleObject(child.process.hProcess, milliseconds) == WAIT_TIMEOUT;
}

Outcome Finish(Child &child) {
    Outcome &outcome = child.outcome;
    if (outcome.started) {
        outcome.finished = WaitForSingleObject(child.process.hProcess, child.waitMilliseconds) == WAIT_OBJECT_0;
        if (!outcome.finished) TerminateProcess(child.process.hProcess, 255);
        GetExitCodeProcess(child.process.hProcess, &outcome.status);
        CloseHandle(child.process.hThread);
        CloseHandle(child.process.hProcess);
    }
    // Read only now: what the child had not flushed when it ended is lost.
    if (child.out != nullptr) {
        outcome.out = Drain(child.out);
        CloseHandle(child.out);
    }
    if (child.err != nullptr) {
        outcome.err = Drain(child.err);
        CloseHandle(child.err);
    }
    child.out = child.err = nullptr;
    return outcome;
}

Outcome Run(const Launch &launch) {
    Child child = Start(launch);
    return Finish(child);
}

// ---- Services ----

const char *ModeName(Mode mode) {
    switch (mode) {
    case Mode::Normal:
        return demo::kNormal;
    case Mode::NoStop:
        return demo::kNoStop;
    case Mode::SlowStop:
        return demo::kSlowStop;
    case Mode::Hang:
        return demo::kHang;
    }
    return "?";
}

const char *StateName(State state) {
    switch (state) {
    case State::Gone:
        return "not installed";
    case State::Stopped:
        return "STOPPED";
    case State::Running:
        return "RUNNING";
    case State::StartPending:
        return "START_PENDING";
    case State::StopPending:
        return "STOP_PENDING";
    case State::ProcessGone:
        return "reported running or stopping with its process gone";
    case State::Other:
        return "in another state";
    }
    return "?";
}

Services::Services(std::wstring demo, std::wstring log, DWORD waitSeconds)
    : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)), demo_(std::move(demo)), log_(std::move(log)),
      waitMilliseconds_(waitSeconds * 1000) {}

Services::~Services() {
    if (manager_ != nullptr) CloseServiceHandle(manager_);
}

std::wstring Services::BinaryPath(Mode mode) const {
    return demo::CommandLine(demo_, log_, ModeName(mode));
}

// "" when the open service is this folder's demo service, registered by
// us or by an earlier run (its mode then noted), else what it is.
std::string Services::CheckOurs(SC_HANDLE service, const std::wstring &name) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::string config(needed, '\0');
    auto *info = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(config.data());
    if (needed == 0 || !QueryServiceConfigW(service, info, needed, &needed) || info->lpBinaryPathName == nullptr) {
        return LastError("QueryServiceConfigW", name) + ": nothing was touched";
    }
    std::wstring binary = info->lpBinaryPathName;
    for (Mode mode : {Mode::Normal, Mode::NoStop, Mode::SlowStop, Mode::Hang}) {
        if (Lower(binary) == Lower(BinaryPath(mode))) {
            modes_[name] = mode;
            return {};
        }
    }
    return "a service named '" + Narrow(name) + "' exists and is not this folder's demo service (it runs " +
           Narrow(binary) + "): nothing was touched";
}

std::string Services::CheckNamesAreOurs(const std::vector<std::wstring> &names) {
    if (manager_ == nullptr) return LastError("OpenSCManagerW with full access (run as administrator)");
    for (const std::wstring &name : names) {
        SC_HANDLE service = OpenServiceW(manager_, name.c_str(), SERVICE_QUERY_CONFIG);
        if (service == nullptr) {
            // Only a name that does not exist is free.
            if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) continue;
            return LastError("OpenServiceW", name) + ": nothing was touched";
        }
        std::string foreign = CheckOurs(service, name);
        CloseServiceHandle(service);
        if (!foreign.empty()) return foreign;
    }
    return {};
}

State Services::StateOf(const std::wstring &name) {
    SC_HANDLE service = OpenServiceW(manager_, name.c_str(), SERVICE_QUERY_STATUS);
    if (service == nullptr) return State::Gone;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    BOOL ok = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status,
                                   &needed);
    CloseServiceHandle(service);
    if (!ok) return State::Other;
    At(Moment::StatusRead, name);
    State state = FromStatus(status.dwCurrentState);
    if (state == State::Running || state == State::StopPending) {
        // No process at all (Wine: one it ended), no such process, or one
        // that has ended; a process we may not open (Windows: another
        // account's) is taken as running.
        if (status.dwProcessId == 0) return State::ProcessGone;
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
        bool ended = process == nullptr ? GetLastError() == ERROR_INVALID_PARAMETER
                                        : WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
        if (process != nullptr) CloseHandle(process);
        if (ended) return State::ProcessGone;
    }
    return state;
}

std::string Services::WaitFor(const std::wstring &name, State wanted, DWORD limitSeconds) {
    DWORD limit = limitSeconds == 0 ? waitMilliseconds_ : limitSeconds * 1000;
    DWORD since = GetTickCount();
    State state = StateOf(name);
    while (state != wanted) {
        // States that do not turn into the one wanted by themselves.  A
        // process gone is not one of them: the service may have stopped
        // between the reading of its status and the look at its process.
        bool hopeless = (wanted == State::Running && (state == State::Stopped || state == State::Gone)) ||
                        (wanted == State::Stopped && state == State::Gone);
        if (hopeless || Elapsed(since) > limit) {
            std::string after = " after " + std::to_string(limit / 1000) + " s";
            return "'" + Narrow(name) + "' is " + StateName(state) + (hopeless ? "" : after) + ", not " +
                   StateName(wanted);
        }
        Sleep(kPollMilliseconds);
        state = StateOf(name);
    }
    return {};
}

void Services::SetHook(Hook hook) {
    hook_ = std::move(hook);
}

void Services::At(Moment moment, const std::wstring &name) {
    if (hook_) hook_(moment, name);
}

std::string Services::Release(const std::wstring &name, State after) {
    std::wstring quit = demo::QuitFile(log_, name);
    if (!WriteFileBytes(quit, "")) return "cannot write " + Narrow(quit);
    std::string wrong = WaitFor(name, after);
    DeleteFileW(quit.c_str());
    return wrong;
}

// One stop control at most: a second one would kill a slow service (Wine)
// or deadlock the manager on a hung one.  state: the service's, as the
// caller has just read it.
std::string Services::StopForArrangement(const std::wstring &name, State state) {
    if (state == State::Gone || state == State::Stopped) return {};
    if (state == State::ProcessGone) {
        // The manager starts such a service again all the same: started,
        // it can be stopped as any other.
        std::string wrong = Revive(name);
        if (!wrong.empty()) return wrong;
        state = State::Running;
    }
    auto known = modes_.find(name);
    Mode mode = known == modes_.end() ? Mode::Normal : known->second;
    // A slow service stays stopping until its quit file appears.
    if (mode != Mode::Normal || state == State::StopPending) return Release(name);
    SC_HANDLE service =
        OpenServiceW(manager_, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (service == nullptr) return LastError("OpenServiceW", name, " to stop");
    At(Moment::BeforeStop, name);
    std::string foreign = CheckOurs(service, name);
    SERVICE_STATUS status{};
    BOOL sent = foreign.empty() && ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
    if (!foreign.empty()) return foreign;
    if (!sent) return Release(name);
    return WaitFor(name, State::Stopped);
}

std::string Services::Revive(const std::wstring &name) {
    SC_HANDLE service = OpenServiceW(manager_, name.c_str(), SERVICE_START | SERVICE_QUERY_CONFIG);
    if (service == nullptr) return LastError("OpenServiceW", name, " to start again");
    At(Moment::BeforeStart, name);
    std::string wrong = CheckOurs(service, name);
    if (wrong.empty() && !StartServiceW(service, 0, nullptr)) {
        wrong = LastError("StartServiceW", name, ", reported running with its process gone,");
    }
    CloseServiceHandle(service);
    return wrong.empty() ? WaitFor(name, State::Running) : wrong;
}

std::string Services::Remove(const std::wstring &name) {
    SC_HANDLE service = OpenServiceW(manager_, name.c_str(), DELETE | SERVICE_QUERY_CONFIG);
    if (service != nullptr) {
        At(Moment::BeforeDelete, name);
        std::string foreign = CheckOurs(service, name);
        if (foreign.empty()) DeleteService(service);
        CloseServiceHandle(service);
        if (!foreign.empty()) return foreign;
    }
    DWORD since = GetTickCount();
    while (StateOf(name) != State::Gone) {
        if (Elapsed(since) > waitMilliseconds_) {
            return "'" + Narrow(name) + "' is still installed after " + std::to_string(waitMilliseconds_ / 1000) + " s";
        }
        Sleep(kPollMilliseconds);
    }
    return {};
}

// Registers the stopped service as the demo service in the mode, anew or
// by changing its command line; *service is left open.
std::string Services::Register(const std::wstring &name, Mode mode, SC_HANDLE *service) {
    std::wstring binary = BinaryPath(mode);
    *service = OpenServiceW(manager_, name.c_str(), SERVICE_ALL_ACCESS);
    if (*service != nullptr) {
        At(Moment::BeforeChange, name);
        std::string wrong = CheckOurs(*service, name);
        if (!wrong.empty()) return wrong;
        if (ChangeServiceConfigW(*service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, binary.c_str(),
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            modes_[name] = mode;
            return {};
        }
        if (GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return LastError("ChangeServiceConfigW", name);
        // Ours and marked for deletion (by an earlier run, say): it goes
        // once its process has ended, and is registered anew.
        CloseServiceHandle(*service);
        *service = nullptr;
        wrong = Remove(name);
        if (!wrong.empty()) return wrong;
    }
    // Right after a deletion the manager refuses the name for a moment.
    // One that somebody registered meanwhile is never taken over.
    DWORD since = GetTickCount();
    while ((*service = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                      binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr)) == nullptr) {
        if (GetLastError() == ERROR_SERVICE_EXISTS) {
            return "a service named '" + Narrow(name) + "' was registered by somebody else: nothing was touched";
        }
        if (Elapsed(since) > waitMilliseconds_) return LastError("CreateServiceW", name);
        Sleep(200);
    }
    modes_[name] = mode;
    return {};
}

std::string Services::Arrange(const std::wstring &name, Arrangement setup) {
    State now = StateOf(name);
    // Checked again even when it is already as wanted: what the case then
    // runs stewmgr on must still be ours.
    std::string foreign = CheckNamesAreOurs({name});
    if (!foreign.empty()) return foreign;
    auto known = modes_.find(name);
    if (known != modes_.end() && known->second == setup.mode && now == setup.state) return {};
    if (setup.state == State::Gone && now == State::Gone) return {};
    std::string wrong = StopForArrangement(name, now);
    if (!wrong.empty()) return wrong;
    if (setup.state == State::Gone) return Remove(name);
    SC_HANDLE service = nullptr;
    wrong = Register(name, setup.mode, &service);
    if (wrong.empty() && setup.state == State::Running && !StartServiceW(service, 0, nullptr)) {
        wrong = LastError("StartServiceW", name);
    }
    if (service != nullptr) CloseServiceHandle(service);
    return wrong.empty() ? WaitFor(name, setup.state) : wrong;
}

std::string Services::RemoveAll() {
    std::string wrong;
    std::map<std::wstring, Mode> registered = modes_;
    for (const auto &entry : registered) {
        std::string failed = Arrange(entry.first, Arrangement{State::Gone, entry.second});
        if (!failed.empty()) wrong += (wrong.empty() ? "" : "; ") + failed;
    }
    modes_.clear();
    return wrong;
}

std::vector<std::pair<std::string, std::string>> Services::Logged() {
    std::vector<std::pair<std::string, std::string>> events;
    std::string text = ReadFileBytes(log_);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break; // a line still being written
        std::string line = text.substr(at, end - at);
        size_t colon = line.find(demo::kLogSeparator);
        if (colon != std::string::npos) {
            events.emplace_back(line.substr(0, colon), line.substr(colon + std::strlen(demo::kLogSeparator)));
        }
        at = end + 1;
    }
    return events;
}

void Services::ClearLog() {
    WriteFileBytes(log_, "");
}

} // namespace e2e
