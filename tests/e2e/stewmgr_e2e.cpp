// End-to-end tests of stewmgr.exe against a real service manager: Wine's
// under CTest, Windows' own on a Windows computer.
//
//   stewmgr_e2e.exe [--stewmgr=PATH] [--demo=PATH] [--service-wait=SECONDS]
//                   [GoogleTest options]
//
// Each case registers both services as the demo service (its contract is
// demo_service.h) in the mode it needs, arranges their states through the
// service manager's API, runs stewmgr.exe as a child with an exact UTF-16
// command line and its output on pipes, read once it has ended, and
// checks apart: stdout byte for byte against the golden file, the exit
// status, an empty stderr, each service's state afterwards, and what each
// demo service logged, in order.  The cases are the tables (kUsageCases,
// kHostileCases, kStartCases, kStopCases, kUninstallCases, and
// kBatchCases for the package's batch file: a row a case) and the tests
// below them, each with a comment saying what it shows.
//
// It never touches anything but its own demo service.  It refuses to run,
// touching nothing (exit status 2, naming the service), when a service of
// either name is not this folder's demo service or cannot be read, and it
// checks each service again before every change it makes to one and
// before every case, so a service registered at any moment is never taken
// over.  At the end it removes what it created, also after a failed case;
// a service it cannot remove fails the run (exit 1, naming it).  Waits are
// bounded (60 s; --service-wait for the services' states) and fail at
// once only on a state that nothing turns into the one waited for; a
// service that cannot be arranged fails its case and ends the run, so one
// stuck service is one failure.  The work folder, stewmgr_e2e.work beside
// the suite, is emptied at the start.
//
// On Windows: the five exes of build/windows in one folder, run from a
// prompt opened with "Run as administrator"; --gtest_filter=Stop* runs
// some of the cases.
//
// Where Wine's service manager differs from Windows', and what the suite
// does about it:
// - Wine grants every access: WithoutRights runs on Windows alone (the
//   unit tests' stand-in refuses access too).
// - Wine flushes msvcrt's stdout when msvcrt unloads, so output after an
//   _exit arrives here and is lost on Windows: the image check rejects
//   _exit and _Exit.
// - Wine ignores much of the manifest (the identity, a manifest under
//   another resource ID than 1), which the image check reads instead; it
//   does apply activeCodePage UTF-8, and accepts WC_NO_BEST_FIT_CHARS
//   under it, which Windows refuses: CodePageUtf8 runs on Windows too.
// - A hung stop handler: each manager waits ServicesPipeTimeout for it
//   (demo_service.h: how each reads it); Wine sends the guide's control
//   at once, Windows only once Tavrel's handler has returned, so the case
//   asserts what the user sees, not how long the handler hung.
// - Wine's CreateProcessW cuts a command line longer than 32,766 units
//   where Windows refuses it.
// - Under a C or ungenerated locale Wine clears the high bit of argument
//   bytes: every Wine command of the tests runs under C.UTF-8, and the
//   code page cases under the locales whose ANSI code pages are theirs.
// - Neither manager sends a control to a service that is stopping; Wine
//   kills a service that gets a second stop control while it reports
//   itself running, and deadlocks on another control to a hung handler,
//   so the suite never sends one: it ends such a service by its quit
//   file.
// - Under racing stops Wine can end a service's process and go on
//   reporting it running: the suite sees the process gone and starts it
//   again before it stops it.  A service reported stopping with its
//   process gone, or STOP_PENDING after STOPPED, stays so in Wine for
//   good: the next arrangement fails at once naming that state, and the
//   demo service reports nothing after STOPPED.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "case_name.h"
#include "demo_service.h"
#include "e2e_support.h"
#include "expected_output.h"

namespace {

using e2e::Arrangement;
using e2e::Mode;
using e2e::State;

std::wstring gStewmgr;
std::wstring gDemo;
std::wstring gWork;
e2e::Services *gServices = nullptr;

const std::string kGuideName = expected::guide_service;
const std::string kTavrelName = expected::tavrel_service;
const std::wstring kGuide = e2e::Widen(kGuideName);
const std::wstring kTavrel = e2e::Widen(kTavrelName);

const Arrangement kGone{State::Gone, Mode::Normal};
const Arrangement kStopped{State::Stopped, Mode::Normal};
const Arrangement kRunning{State::Running, Mode::Normal};
const Arrangement kRunningNoStop{State::Running, Mode::NoStop};
const Arrangement kRunningSlowStop{State::Running, Mode::SlowStop};
const Arrangement kRunningHang{State::Running, Mode::Hang};

using Events = std::vector<std::string>;
const Events kStopping = {demo::kEventStopControl, demo::kEventStopped};

// ---- The expected output, from the golden file ----

using namespace expected;

const std::string kUsage = usage;

// ---- One case ----

struct Case {
    const char *label;
    std::vector<std::wstring> arguments;
    Arrangement guide;
    Arrangement tavrel;
    std::string output;
    DWORD status;
    State guideAfter;
    State tavrelAfter;
    // What each service logs during the run (a service not named logs
    // nothing), and the order in which stop controls reach them.
    std::map<std::string, Events> events;
    std::vector<std::string> stopOrder;
    // Tavrel is released through its quit file once its stop control has
    // arrived, while stewmgr waits for the control's answer.
    bool releaseTavrelOnItsControl = false;
};

STEWMGR_CASE_PRINTED_BY_LABEL(Case)

Case UsageCase(const char *label, std::vector<std::wstring> arguments) {
    return {label,
            std::move(arguments),
            kRunning,
            kRunning,
            kUsage,
            1,
            State::Running,
            State::Running,
            {{kGuideName, {}}, {kTavrelName, {}}},
            {}};
}

std::string Shown(const std::wstring &text) {
    std::string shown = e2e::Narrow(text);
    if (shown.size() > 60) shown = shown.substr(0, 30) + "...(" + std::to_string(text.size()) + " units)";
    return "'" + shown + "'";
}

// What is wrong with the log against the case, or "".
std::string LogMismatch(const std::map<std::string, Events> &events, const std::vector<std::string> &order,
                        const std::vector<std::pair<std::string, std::string>> &logged) {
    std::map<std::string, Events> perService;
    std::vector<std::string> stopOrder;
    for (const auto &entry : logged) {
        // How long a hung handler took is its own affair: only that it
        // returned is compared.
        bool returned = entry.second.rfind(demo::kEventHandlerReturned, 0) == 0;
        perService[entry.first].push_back(returned ? std::string(demo::kEventHandlerReturned) : entry.second);
        if (entry.second == demo::kEventStopControl) stopOrder.push_back(entry.first);
    }
    std::string wrong;
    for (const auto &entry : perService) {
        if (events.count(entry.first) == 0) wrong += entry.first + " logged, and was not expected to; ";
    }
    for (const auto &entry : events) {
        const Events &got = perService[entry.first];
        if (got != entry.second) {
            wrong += entry.first + " logged [";
            for (const std::string &e : got) wrong += e + "; ";
            wrong += "], expected [";
            for (const std::string &e : entry.second) wrong += e + "; ";
            wrong += "]; ";
        }
    }
    if (!order.empty() && stopOrder != order) wrong += "stop controls arrived in another order; ";
    return wrong;
}

// Waits a moment for lines still on their way, unless the case has
// already failed: then the log is shown as it is.
// events: what each service logs (a service not named logs nothing);
// order: the services in the order the stop controls reach them, if it
// matters.
void ExpectLog(const std::map<std::string, Events> &events, const std::vector<std::string> &order = {}) {
    DWORD since = GetTickCount();
    std::string wrong = LogMismatch(events, order, gServices->Logged());
    while (!wrong.empty() && !testing::Test::HasFailure() && GetTickCount() - since < 10000) {
        Sleep(50);
        wrong = LogMismatch(events, order, gServices->Logged());
    }
    EXPECT_EQ("", wrong) << "the services' log";
}

// A service that cannot be arranged leaves nothing to test: the case
// fails with what the service is, and the remaining cases are not run
// (GoogleTest restores its flags after each case, so the flag is set once
// the case has ended).
bool gArrangementBroken = false;

struct EndAfterBrokenArrangement : testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo & /*info*/) override {
        if (gArrangementBroken) GTEST_FLAG_SET(fail_fast, true);
    }
};

void Arrange(Arrangement guide, Arrangement tavrel) {
    std::string wrong = gServices->Arrange(kGuide, guide);
    if (wrong.empty()) wrong = gServices->Arrange(kTavrel, tavrel);
    if (!wrong.empty()) {
        gArrangementBroken = true;
        FAIL() << "cannot arrange the services: " << wrong << "; the remaining cases are not run";
    }
    gServices->ClearLog();
}

e2e::Launch StewmgrWith(const std::vector<std::wstring> &arguments) {
    e2e::Launch launch;
    launch.application = gStewmgr;
    launch.commandLine = e2e::CommandLine(gStewmgr, arguments);
    return launch;
}

void ExpectRun(const e2e::Outcome &run, const std::string &output, DWORD status) {
    ASSERT_TRUE(run.started) << "stewmgr.exe did not start: error " << run.error;
    ASSERT_TRUE(run.finished) << "stewmgr.exe still running at the end of its wait, ended";
    EXPECT_EQ(e2e::AsWritten(output), run.out) << "stdout, byte for byte";
    EXPECT_EQ(status, run.status) << "exit status";
    EXPECT_EQ("", run.err) << "stderr";
}

// After a run the services settle within seconds: a state still wrong
// after this is the run's fault, and a fault of stewmgr's costs each case
// this long, not the services' wait.
const DWORD kSettleSeconds = 30;

void ExpectStates(State guide, State tavrel) {
    EXPECT_EQ("", gServices->WaitFor(kGuide, guide, kSettleSeconds));
    EXPECT_EQ("", gServices->WaitFor(kTavrel, tavrel, kSettleSeconds));
}

// A slow service that stewmgr asked to stop is still stopping once
// stewmgr has ended, and stays so for seconds (until it is released, 20 s
// at most: a bound of a second or two would end it within this look), and
// then stops, or goes when it was marked for deletion.
const DWORD kSlowSeenMilliseconds = 4000;

void ExpectSeenSlow(const std::wstring &name, State after) {
    DWORD since = GetTickCount();
    State seen = State::StopPending;
    while (seen == State::StopPending && GetTickCount() - since < kSlowSeenMilliseconds) {
        seen = gServices->StateOf(name);
        Sleep(100);
    }
    EXPECT_STREQ(e2e::StateName(State::StopPending), e2e::StateName(seen))
        << e2e::Narrow(name) << " in the " << kSlowSeenMilliseconds / 1000 << " s after the run";
    EXPECT_EQ("", gServices->Release(name, after)) << "releasing the slow " << e2e::Narrow(name);
}

// Whether the service has logged the event.
bool Logged(const std::string &service, const std::string &event) {
    const auto logged = gServices->Logged();
    return std::any_of(logged.begin(), logged.end(),
                       [&](const auto &entry) { return entry.first == service && entry.second == event; });
}

// The run of stewmgr, with Tavrel released through its quit file once its
// stop control has arrived, if the case says so.
e2e::Outcome RunFor(const Case &c) {
    e2e::Child child = e2e::Start(StewmgrWith(c.arguments));
    if (c.releaseTavrelOnItsControl && child.outcome.started) {
        DWORD since = GetTickCount();
        while (!Logged(kTavrelName, demo::kEventStopControl) && GetTickCount() - since < e2e::kWaitMilliseconds) {
            Sleep(20);
        }
        EXPECT_TRUE(Logged(kTavrelName, demo::kEventStopControl)) << "no stop control reached Tavrel";
        EXPECT_EQ("", gServices->Release(kTavrel)) << "releasing the hung Tavrel through its quit file";
    }
    return e2e::Finish(child);
}

class Runs : public testing::TestWithParam<Case> {};

TEST_P(Runs, PrintExactlyThisLeaveTheServicesSoAndLogThis) {
    const Case &c = GetParam();
    Arrange(c.guide, c.tavrel);
    if (HasFatalFailure()) return;
    ExpectRun(RunFor(c), c.output, c.status);
    if (c.guide.mode == Mode::SlowStop && c.guideAfter == State::Stopped) ExpectSeenSlow(kGuide, State::Stopped);
    if (c.tavrel.mode == Mode::SlowStop && c.tavrelAfter == State::Stopped) ExpectSeenSlow(kTavrel, State::Stopped);
    ExpectStates(c.guideAfter, c.tavrelAfter);
    ExpectLog(c.events, c.stopOrder);
}

// clang-format off
const Case kUsageCases[] = {
    UsageCase("no argument", {}),
    UsageCase("help", {L"-help"}),
    UsageCase("question mark", {L"?"}),
    UsageCase("i is the installer's", {L"-i"}),
    UsageCase("slash form", {L"/stop"}),
    UsageCase("word with more after it", {L"-STOPX"}),
    UsageCase("empty argument", {L""}),
    UsageCase("blank before the word", {L" -start"}),
    UsageCase("help followed by a command word", {L"-help", L"-start"}),
};

// Oversized, non-ASCII and format-laden words are words like any other.
// Characters outside the ANSI code page must not be mapped to look-alike
// ASCII ("best fit"): U+2212 and fullwidth letters do not make "-stop".
const Case kHostileCases[] = {
    UsageCase("one argument of 32000 units", {L"-" + std::wstring(31999, L's')}),
    UsageCase("a real word and 31000 units more", {L"-stop" + std::wstring(31000, L'p')}),
    UsageCase("four arguments of 8000 units", {std::wstring(8000, L'x'), std::wstring(8000, L'x'),
                                               std::wstring(8000, L'x'), std::wstring(8000, L'x')}),
    UsageCase("capital A with umlaut", {L"-st\u00c4rt"}),
    UsageCase("long s which Unicode folds to s", {L"-\u017ftart"}),
    UsageCase("minus sign for the hyphen", {L"\u2212stop"}),
    UsageCase("fullwidth letters", {L"-\uff53\uff54\uff4f\uff50"}),
    UsageCase("fullwidth hyphen minus", {L"\uff0du"}),
    UsageCase("modifier letter small u", {L"-\u1d58"}),
    UsageCase("format conversions", {L"%s%s%s%n%x"}),
    UsageCase("a real word with conversions after it", {L"-start%n%s"}),
    // The bytes AD F5, which a C locale under Wine turns into "-u", as the
    // characters they are in Latin-1 and as lone surrogates.
    UsageCase("soft hyphen and o tilde", {L"\u00ad\u00f5"}),
    UsageCase("lone surrogates", {std::wstring{static_cast<wchar_t>(0xDCAD), static_cast<wchar_t>(0xDCF5)}}),
};

const Case kStartCases[] = {
    {"stopped guide starts Tavrel untouched", {L"-Start"}, kStopped, kStopped, start_ok, 0,
     State::Running, State::Stopped, {{kGuideName, {demo::kEventRunning}}, {kTavrelName, {}}}, {}},
    // The converted word must end where it ends, whatever follows it.
    {"the word followed by more arguments", {L"-start", L"-stop", std::wstring(100, L'x')}, kStopped, kStopped,
     start_ok, 0, State::Running, State::Stopped, {{kGuideName, {demo::kEventRunning}}, {kTavrelName, {}}}, {}},
    {"running guide", {L"-start"}, kRunning, kStopped, start_failed, 0,
     State::Running, State::Stopped, {{kGuideName, {}}, {kTavrelName, {}}}, {}},
    {"guide not installed", {L"-start"}, kGone, kStopped, start_failed, 0,
     State::Gone, State::Stopped, {{kTavrelName, {}}}, {}},
};

const Case kStopCases[] = {
    {"both running Tavrel first", {L"-stop"}, kRunning, kRunning, stop_ok_ok, 0,
     State::Stopped, State::Stopped, {{kGuideName, kStopping}, {kTavrelName, kStopping}}, {kTavrelName, kGuideName}},
    {"slow Tavrel still asked before the guide", {L"-STOP", L"ignored"}, kRunning, kRunningSlowStop, stop_ok_ok, 0,
     State::Stopped, State::Stopped, {{kGuideName, kStopping}, {kTavrelName, kStopping}}, {kTavrelName, kGuideName}},
    // A hung handler returns at once on its quit file: before the manager
    // gives up on it, so Tavrel's stop succeeds.
    {"hung Tavrel released while stewmgr waits", {L"-stop"}, kRunning, kRunningHang, stop_ok_ok, 0,
     State::Stopped, State::Stopped,
     {{kGuideName, kStopping}, {kTavrelName, {demo::kEventStopControl, demo::kEventHandlerReturned, demo::kEventStopped}}},
     {kTavrelName, kGuideName}, true},
    {"both stopped", {L"-stop"}, kStopped, kStopped, stop_failed_failed, 0,
     State::Stopped, State::Stopped, {{kGuideName, {}}, {kTavrelName, {}}}, {}},
    {"Tavrel refuses guide stops", {L"-stop"}, kRunning, kRunningNoStop, stop_failed_ok, 0,
     State::Stopped, State::Running, {{kGuideName, kStopping}, {kTavrelName, {}}}, {}},
    {"Tavrel not installed", {L"-stop"}, kRunning, kGone, stop_failed_ok, 0,
     State::Stopped, State::Gone, {{kGuideName, kStopping}}, {}},
    {"neither installed", {L"-stop"}, kGone, kGone, stop_failed_failed, 0, State::Gone, State::Gone, {}, {}},
};

const Case kUninstallCases[] = {
    {"running guide removed Tavrel left running", {L"-u"}, kRunning, kRunning, uninstall_ok, 0,
     State::Gone, State::Running, {{kGuideName, kStopping}, {kTavrelName, {}}}, {}},
    {"stopped guide removed", {L"-U"}, kStopped, kStopped, uninstall_ok, 0,
     State::Gone, State::Stopped, {{kGuideName, {}}, {kTavrelName, {}}}, {}},
    {"guide not installed", {L"-u"}, kGone, kRunning, uninstall_failed, 0,
     State::Gone, State::Running, {{kTavrelName, {}}}, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Usage, Runs, testing::ValuesIn(kUsageCases), CaseName<Case>);
INSTANTIATE_TEST_SUITE_P(Hostile, Runs, testing::ValuesIn(kHostileCases), CaseName<Case>);
INSTANTIATE_TEST_SUITE_P(Start, Runs, testing::ValuesIn(kStartCases), CaseName<Case>);
INSTANTIATE_TEST_SUITE_P(Stop, Runs, testing::ValuesIn(kStopCases), CaseName<Case>);
INSTANTIATE_TEST_SUITE_P(Uninstall, Runs, testing::ValuesIn(kUninstallCases), CaseName<Case>);

// ---- Cases of their own ----

// The first stop control leaves a slow guide stopping (STOP_PENDING)
// until it is released, and the uninstall sends another before it asks
// for the deletion at once.  The manager sends no control to a service
// that is stopping: that ControlService fails with
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (1061), unseen, the deletion is
// accepted, and the guide, released, stops cleanly and is gone.  Windows
// and Wine alike.
TEST(Uninstall, SlowGuideStoppingWhenTheDeletionIsAsked) {
    Arrange(kRunningSlowStop, kStopped);
    if (HasFatalFailure()) return;
    ExpectRun(e2e::Run(StewmgrWith({L"-u"})), uninstall_ok, 0);
    ExpectSeenSlow(kGuide, State::Gone);
    ExpectStates(State::Gone, State::Stopped);
    ExpectLog({{kGuideName, kStopping}, {kTavrelName, {}}});
}

// Tavrel's stop handler hangs past the manager's wait for it (Wine's
// 10 s and Windows' 30 s by default, the ServicesPipeTimeout value where it
// is set: demo_service.h): its stop fails once the manager gives up, and
// the guide is still asked and stops.  Wine sends the guide's control at
// once, Windows once Tavrel's handler has returned, so the run may take
// the manager's wait and the handler's margin.  Tavrel is then ended
// through its quit file.
TEST(Stop, TavrelsHandlerHangsAndTheGuideIsStillStopped) {
    Arrange(kRunning, kRunningHang);
    if (HasFatalFailure()) return;
    e2e::Launch launch = StewmgrWith({L"-stop"});
    launch.waitMilliseconds = demo::HangMilliseconds() + e2e::kWaitMilliseconds;
    ExpectRun(e2e::Run(launch), stop_failed_ok, 0);
    EXPECT_EQ("", gServices->WaitFor(kGuide, State::Stopped, kSettleSeconds));
    EXPECT_EQ("", gServices->Release(kTavrel)) << "ending the hung Tavrel through its quit file";
    ExpectLog({{kGuideName, kStopping},
               {kTavrelName, {demo::kEventStopControl, demo::kEventHandlerReturned, demo::kEventStopped}}},
              {kTavrelName, kGuideName});
}

// Nobody reads stdout: writing fails, the requests are made all the same.
TEST(Stop, StdoutsReaderGoneAndBothStopControlsStillArrive) {
    Arrange(kRunning, kRunning);
    if (HasFatalFailure()) return;
    e2e::Launch launch = StewmgrWith({L"-stop"});
    launch.closeOutputAtOnce = true;
    e2e::Outcome run = e2e::Run(launch);
    ASSERT_TRUE(run.started && run.finished);
    EXPECT_EQ(0U, run.status);
    EXPECT_EQ("", run.err);
    ExpectStates(State::Stopped, State::Stopped);
    ExpectLog({{kGuideName, kStopping}, {kTavrelName, kStopping}}, {kTavrelName, kGuideName});
}

// Eight '-stop' at once against two running services: each prints its
// four lines whole and in order, and no more than one reports each service
// stopped.  Under racing stops the manager's final state can be stale
// (Wine), so only what the runs printed is asserted.  Every child is
// started, then every one collected, before any is judged: a failed
// judgement leaves none running into the next case.
TEST(Parallel, EightStopsAtOnce) {
    const int kRuns = 8;
    Arrange(kRunning, kRunning);
    if (HasFatalFailure()) return;
    std::vector<e2e::Child> children;
    for (int i = 0; i < kRuns; ++i) children.push_back(e2e::Start(StewmgrWith({L"-stop"})));
    std::vector<e2e::Outcome> runs;
    for (e2e::Child &child : children) runs.push_back(e2e::Finish(child));
    struct {
        const char *output;
        int tavrel;
        int guide;
    } const outcomes[] = {
        {stop_ok_ok, 1, 1}, {stop_ok_failed, 1, 0}, {stop_failed_ok, 0, 1}, {stop_failed_failed, 0, 0}};
    int tavrelStopped = 0;
    int guideStopped = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const e2e::Outcome &run = runs[i];
        SCOPED_TRACE("run " + std::to_string(i + 1));
        EXPECT_TRUE(run.started) << "did not start: CreateProcessW failed with error " << run.error << ", stderr '"
                                 << run.err << "'";
        if (!run.started) continue;
        EXPECT_TRUE(run.finished) << "still running after " << e2e::kWaitMilliseconds / 1000 << " s, ended";
        EXPECT_EQ(0U, run.status) << "exit status";
        EXPECT_EQ("", run.err) << "stderr";
        bool known = false;
        for (const auto &o : outcomes) {
            if (run.out == e2e::AsWritten(o.output)) {
                known = true;
                tavrelStopped += o.tavrel;
                guideStopped += o.guide;
            }
        }
        EXPECT_TRUE(known) << "not four whole lines in order: " << run.out;
    }
    EXPECT_LE(tavrelStopped, 1);
    EXPECT_LE(guideStopped, 1);
}

// The package README's batch file example, as this program carries it.
std::string BatchExample() {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(10)); // RT_RCDATA
    if (found == nullptr) return {};
    const void *bytes = LockResource(LoadResource(nullptr, found));
    return bytes == nullptr ? std::string()
                            : std::string(static_cast<const char *>(bytes), SizeofResource(nullptr, found));
}

// A folder to put first in PATH, holding look-alikes of the programs the
// batch file runs (as a Unix find may come first there): copies of
// stewmgr.exe, which prints its usage and ends 1 whatever it is given.
// "" if it cannot be made.
std::wstring LookAlikeFolder() {
    std::wstring folder = gWork + L"\\look_alikes";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    for (const wchar_t *name : {L"find.exe", L"findstr.exe", L"sc.exe", L"reg.exe", L"ping.exe"}) {
        if (!CopyFileW(gStewmgr.c_str(), (folder + L"\\" + name).c_str(), FALSE)) return {};
    }
    return folder;
}

// A folder as a package is unpacked into (a blank in its name, as under
// "Program Files"; name may hold folders below gWork): the batch file with
// CR LF line ends, as README.txt has them, and beside it a copy of
// stewmgr.exe or none.  A path too long for the plain Win32 calls is made
// through its \\?\ form.  "" if it cannot be made.
std::wstring PackageFolder(const std::wstring &name, bool withExe) {
    std::string example = BatchExample();
    std::wstring folder = gWork + L"\\" + name;
    const std::wstring made = (folder.size() >= MAX_PATH - 20 ? L"\\\\?\\" : L"") + folder;
    const size_t below = made.size() - name.size();
    for (size_t at = made.find(L'\\', below); at != std::wstring::npos; at = made.find(L'\\', at + 1)) {
        if (!CreateDirectoryW(made.substr(0, at).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    if (example.empty() || (!CreateDirectoryW(made.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !e2e::WriteFileBytes(made + L"\\stop_services.cmd", e2e::AsWritten(example))) {
        return {};
    }
    if (withExe && !CopyFileW(gStewmgr.c_str(), (made + L"\\stewmgr.exe").c_str(), FALSE)) return {};
    return folder;
}

// A Windows folder with a blank in its name, holding copies of the system
// programs the batch file runs: System32 below it.  "" if it cannot be
// made.
std::wstring BlankSystemRoot(const std::wstring &system) {
    std::wstring root = gWork + L"\\system root";
    std::wstring programs = root + L"\\System32";
    for (const std::wstring &folder : {root, programs}) {
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    for (const wchar_t *name : {L"\\sc.exe", L"\\reg.exe", L"\\ping.exe"}) {
        if (!CopyFileW((system + name).c_str(), (programs + name).c_str(), FALSE)) return {};
    }
    return root;
}

// A folder holding a stewmgr.exe of its own, to start the batch file in:
// a copy of the real one, which would stop the services.  "" if it cannot
// be made.
std::wstring LookAlikeStart() {
    std::wstring folder = gWork + L"\\started beside another stewmgr";
    if ((!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) ||
        !CopyFileW(gStewmgr.c_str(), (folder + L"\\stewmgr.exe").c_str(), FALSE)) {
        return {};
    }
    return folder;
}

// The package's batch file, run by cmd.exe: it runs the stewmgr.exe beside
// it from whatever folder it is started in (an elevated prompt and the
// Task Scheduler start in the system folder), shows what stewmgr printed,
// and judges by the services' states afterwards: exit 0 when neither is
// left running (stewmgr's "Failed to" for a service already stopped or not
// installed changes nothing), exit 1 naming a service still running or a
// stewmgr.exe that did not run.  A service still stopping is waited for:
// a slow Tavrel stays so past stewmgr's end (stewmgr does not wait for a
// stop to finish) until the case releases it (demo_service.h), once cmd
// has been seen still running a while after Tavrel was seen stopping.
// Runs at once share no file.  The programs it uses are Windows' own,
// whatever comes first in PATH.
struct BatchCase {
    const char *label;
    Arrangement guide;
    Arrangement tavrel;
    bool fromSystemFolder; // else from the package's own folder
    bool withExe;          // stewmgr.exe beside the batch file
    bool lookAlikesFirst;  // PATH starts with look-alikes of its programs
    int atOnce;            // runs started together, each judged alone
    // What stewmgr printed, then the batch file's lines; "{exe}" stands for
    // the path of the stewmgr.exe beside it.
    std::string output;
    DWORD status;
    State guideAfter;
    State tavrelAfter;
    // The package's folder below the work folder ("" for "unpacked
    // stewmgr", or "unpacked without exe" without it).
    const wchar_t *folder = L"";
    const wchar_t *switches = L""; // cmd.exe's before its /c
    // The folder one whose batch file's path is longer than MAX_PATH, and
    // the batch file started in a folder with a stewmgr.exe of its own.
    bool longFolder = false;
    bool blankInSystemRoot = false; // SystemRoot a folder with a blank in its name
};

STEWMGR_CASE_PRINTED_BY_LABEL(BatchCase)

class Batch : public testing::TestWithParam<BatchCase> {};

std::string WithExe(std::string text, const std::wstring &folder) {
    const std::string mark = "{exe}";
    size_t at = text.find(mark);
    if (at != std::string::npos) text.replace(at, mark.size(), e2e::Narrow(folder + L"\\stewmgr.exe"));
    return text;
}

// A slow service that the batch file's stewmgr asked to stop: seen
// stopping while cmd runs the batch file, each cmd still running a while
// after that (the batch file is waiting for it), then released; the batch
// file's next look finds it stopped.
void ReleaseWhileWaitedFor(const std::vector<e2e::Child> &children, const std::wstring &name) {
    EXPECT_EQ("", gServices->WaitFor(name, State::StopPending)) << "while cmd.exe runs the batch file";
    for (const e2e::Child &child : children) {
        EXPECT_TRUE(e2e::StillRunning(child, kSlowSeenMilliseconds))
            << "cmd.exe ended within " << kSlowSeenMilliseconds / 1000 << " s of " << e2e::Narrow(name)
            << " seen stopping: the batch file did not wait for it";
    }
    EXPECT_EQ("", gServices->Release(name)) << "releasing the slow " << e2e::Narrow(name) << " while cmd.exe waits";
}

TEST_P(Batch, StopsWithTheExeBesideItAndJudgesByTheStates) {
    const BatchCase &c = GetParam();
    const bool longFolder = c.longFolder;
    std::wstring name = c.folder;
    if (name.empty()) name = c.withExe ? L"unpacked stewmgr" : L"unpacked without exe";
    if (longFolder) name = L"unpacked long\\" + std::wstring(240, L'x');
    const std::wstring folder = PackageFolder(name, c.withExe);
    ASSERT_NE(L"", folder) << "cannot make the package's folder: no batch file among this program's resources, "
                              "or a file could not be written";
    const std::wstring start = longFolder ? LookAlikeStart() : std::wstring();
    ASSERT_TRUE(!longFolder || !start.empty()) << "cannot make the folder with a stewmgr.exe of its own to start in";
    const std::wstring lookAlikes = c.lookAlikesFirst ? LookAlikeFolder() : std::wstring();
    ASSERT_TRUE(!c.lookAlikesFirst || !lookAlikes.empty()) << "cannot make the look-alikes to put first in PATH";
    Arrange(c.guide, c.tavrel);
    if (HasFatalFailure()) return;
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring blankRoot = c.blankInSystemRoot ? BlankSystemRoot(std::wstring(system, n)) : std::wstring();
    ASSERT_TRUE(!c.blankInSystemRoot || !blankRoot.empty()) << "cannot make a SystemRoot with a blank in its name";
    e2e::Launch launch;
    launch.application = std::wstring(system, n) + L"\\cmd.exe";
    launch.commandLine = L"cmd.exe " + std::wstring(c.switches) + (*c.switches ? L" " : L"") + L"/c " +
                         e2e::QuoteArgument(folder + L"\\stop_services.cmd");
    // SystemRoot set by the cmd that runs the batch file: Wine gives a
    // child process its own.
    if (c.blankInSystemRoot) {
        launch.commandLine = L"cmd.exe /c \"set \"SystemRoot=" + blankRoot + L"\" & " +
                             e2e::QuoteArgument(folder + L"\\stop_services.cmd") + L"\"";
    }
    launch.directory = c.fromSystemFolder ? std::wstring(system, n) : folder;
    if (longFolder) launch.directory = start;
    // It waits a minute at most for a service still stopping.
    launch.waitMilliseconds = 2 * e2e::kWaitMilliseconds;
    std::wstring searchPath(32767, L'\0');
    searchPath.resize(GetEnvironmentVariableW(L"PATH", searchPath.data(), static_cast<DWORD>(searchPath.size())));
    // The children inherit this program's PATH.
    if (c.lookAlikesFirst) SetEnvironmentVariableW(L"PATH", (lookAlikes + L";" + searchPath).c_str());
    std::vector<e2e::Child> children;
    for (int i = 0; i < c.atOnce; ++i) children.push_back(e2e::Start(launch));
    if (c.tavrel.mode == Mode::SlowStop && c.tavrelAfter == State::Stopped) ReleaseWhileWaitedFor(children, kTavrel);
    std::vector<e2e::Outcome> runs;
    for (e2e::Child &child : children) runs.push_back(e2e::Finish(child));
    SetEnvironmentVariableW(L"PATH", searchPath.c_str());
    for (size_t i = 0; i < runs.size(); ++i) {
        const e2e::Outcome &run = runs[i];
        SCOPED_TRACE("run " + std::to_string(i + 1) + " of " + std::to_string(runs.size()));
        ASSERT_TRUE(run.started) << "cmd.exe did not start: error " << run.error;
        ASSERT_TRUE(run.finished) << "cmd.exe still running at the end of its wait, ended";
        // Wine 10's cmd ends with an access violation on a batch file whose
        // path is longer than MAX_PATH, before it runs a line of it (Wine 8's
        // leaves %~dp0 empty, as the row expects): nothing ran, and that
        // much holds here too.
        const std::string wine = e2e::WineVersion();
        if (longFolder && run.status == static_cast<DWORD>(0xC0000005) && !wine.empty()) {
            ExpectStates(c.guideAfter, c.tavrelAfter);
            GTEST_SKIP() << "Wine " << wine << "'s cmd crashes on a batch file's path over MAX_PATH: what the batch "
                         << "file says there is tested under Wine 8 and on Windows";
        }
        EXPECT_EQ(e2e::AsWritten(WithExe(c.output, folder)), run.out) << "stdout, byte for byte";
        EXPECT_EQ(c.status, run.status) << "exit status";
        // Without the exe, or its folder's name, cmd says so on stderr in
        // words of its own.
        if (c.withExe && !longFolder) {
            EXPECT_EQ("", run.err) << "stderr";
        }
    }
    ExpectStates(c.guideAfter, c.tavrelAfter);
}

const std::string kNeitherRunning = "Neither service is running.\n";

// clang-format off
// The rows with look-alikes first in PATH run from the package's folder:
// started in the system folder, cmd finds that folder's programs first.
const BatchCase kBatchCases[] = {
    {"both running from its own folder", kRunning, kRunning, false, true, false, 1,
     stop_ok_ok + kNeitherRunning, 0, State::Stopped, State::Stopped},
    {"both running from the system folder", kRunning, kRunning, true, true, false, 1,
     stop_ok_ok + kNeitherRunning, 0, State::Stopped, State::Stopped},
    {"both stopped", kStopped, kStopped, true, true, false, 1,
     stop_failed_failed + kNeitherRunning, 0, State::Stopped, State::Stopped},
    {"Tavrel alone stopped", kRunning, kStopped, true, true, false, 1,
     stop_failed_ok + kNeitherRunning, 0, State::Stopped, State::Stopped},
    {"neither installed", kGone, kGone, true, true, false, 1,
     stop_failed_failed + kNeitherRunning, 0, State::Gone, State::Gone},
    {"Tavrel still stopping when stewmgr ends, look-alikes first in PATH", kRunning, kRunningSlowStop, false, true,
     true, 1,
     stop_ok_ok + kNeitherRunning, 0, State::Stopped, State::Stopped},
    {"Tavrel refuses its stop", kRunning, kRunningNoStop, true, true, false, 1,
     std::string(stop_failed_ok) + "Still running: " + kTavrelName + ", 4 RUNNING.\n", 1, State::Stopped, State::Running},
    {"the guide refuses its stop, look-alikes first in PATH", kRunningNoStop, kRunning, false, true, true, 1,
     std::string(stop_ok_failed) + "Still running: " + kGuideName + ", 4 RUNNING.\n", 1, State::Running, State::Stopped},
    {"stewmgr.exe missing", kRunning, kRunning, true, false, false, 1,
     "Could not run \"{exe}\": there is no such file.\n", 1, State::Running, State::Running},
    {"three runs at once", kStopped, kStopped, true, true, false, 3,
     stop_failed_failed + kNeitherRunning, 0, State::Stopped, State::Stopped},
    {"delayed expansion on and a ! in the folder's name", kRunning, kRunning, true, true, false, 1,
     stop_ok_ok + kNeitherRunning, 0, State::Stopped, State::Stopped, L"unpacked !stewmgr!", L"/v:on"},
    {"command extensions off", kRunning, kRunning, true, true, false, 1,
     stop_ok_ok + kNeitherRunning, 0, State::Stopped, State::Stopped, L"", L"/e:off"},
    {"a folder too long to name, started beside another stewmgr.exe", kRunning, kRunning, false, true, false, 1,
     "Could not run stewmgr.exe: cmd cannot name this batch file's folder (is its path too long?).\n", 1,
     State::Running, State::Running, L"", L"", true},
    {"SystemRoot with a blank in its name", kRunning, kRunning, true, true, false, 1,
     stop_ok_ok + kNeitherRunning, 0, State::Stopped, State::Stopped, L"", L"", false, true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Recipe, Batch, testing::ValuesIn(kBatchCases), CaseName<BatchCase>);

// The token's TOKEN_USER, in a buffer of its own ("" if it cannot be read).
std::string UserOfToken(HANDLE token) {
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string user(size, '\0');
    if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) return {};
    return user;
}

PSID SidOf(std::string &tokenUser) {
    return reinterpret_cast<TOKEN_USER *>(tokenUser.data())->User.Sid;
}

// What a process of the token creates is by default open to the token's
// user and SYSTEM.  The default DACL that a token with Administrators
// deny-only keeps grants only Administrators and SYSTEM, which would leave
// the child unable to open what it creates itself.
std::string GrantTheUserByDefault(HANDLE token) {
    std::string user = UserOfToken(token);
    if (user.empty()) return "GetTokenInformation(TokenUser)";
    PSID userSid = SidOf(user);
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD systemSize = sizeof system;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) return "CreateWellKnownSid";
    auto aclSize =
        static_cast<DWORD>(sizeof(ACL) + 2 * sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(userSid) + systemSize);
    std::string acl(aclSize, '\0');
    auto *list = reinterpret_cast<ACL *>(acl.data());
    if (!InitializeAcl(list, aclSize, ACL_REVISION) || !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, userSid) ||
        !AddAccessAllowedAce(list, ACL_REVISION, GENERIC_ALL, system)) {
        return "building the default DACL";
    }
    TOKEN_DEFAULT_DACL dacl{list};
    if (!SetTokenInformation(token, TokenDefaultDacl, &dacl, sizeof dacl))
        return "SetTokenInformation(TokenDefaultDacl)";
    return {};
}

// What failed, and the error it left (read before anything else can
// change it).
std::string Failed(const char *call, const std::wstring &path = {}) {
    DWORD error = GetLastError();
    return call + (path.empty() ? "" : " of " + e2e::Narrow(path)) + " failed with error " + std::to_string(error);
}

// Sets the DACL of a file or folder, protected from inheritance.
std::string GiveDacl(const std::wstring &path, ACL *dacl) {
    std::wstring name = path; // SetNamedSecurityInfoW takes a writable name
    DWORD error = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, dacl, nullptr);
    if (error == ERROR_SUCCESS) return {};
    return "SetNamedSecurityInfoW of " + e2e::Narrow(path) + " failed with error " + std::to_string(error);
}

// CreateProcessAsUserW needs the token's user to be able to read and run
// the exe, and the folders it is built or unpacked in are not ours to
// vouch for: what runs under the token is copied into a folder whose DACL
// (protected from inheritance, and given to the copy too) grants that user
// read and execute, and Administrators and SYSTEM everything, so that this
// program can remove it.  The folders above it need no access: the token
// keeps the right to bypass traverse checking.  Returns "" and the copy's
// path, or what failed.
std::string StageForUser(HANDLE token, const std::wstring &exe, const std::wstring &folder, std::wstring *staged) {
    std::string user = UserOfToken(token);
    if (user.empty()) return Failed("GetTokenInformation(TokenUser)");
    PSID userSid = SidOf(user);
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    BYTE system[SECURITY_MAX_SID_SIZE];
    DWORD administratorsSize = sizeof administrators;
    DWORD systemSize = sizeof system;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &administratorsSize) ||
        !CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize)) {
        return Failed("CreateWellKnownSid");
    }
    auto aclSize = static_cast<DWORD>(sizeof(ACL) + 3 * sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(userSid) +
                                      administratorsSize + systemSize);
    std::string acl(aclSize, '\0');
    auto *list = reinterpret_cast<ACL *>(acl.data());
    const DWORD inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    if (!InitializeAcl(list, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(list, ACL_REVISION, inherited, GENERIC_READ | GENERIC_EXECUTE, userSid) ||
        !AddAccessAllowedAceEx(list, ACL_REVISION, inherited, GENERIC_ALL, administrators) ||
        !AddAccessAllowedAceEx(list, ACL_REVISION, inherited, GENERIC_ALL, system)) {
        return Failed("building the staging folder's DACL");
    }
    *staged = folder + L"\\stewmgr.exe";
    DeleteFileW(staged->c_str()); // what an interrupted run left
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return Failed("CreateDirectoryW", folder);
    }
    std::string wrong = GiveDacl(folder, list);
    if (wrong.empty() && !CopyFileW(exe.c_str(), staged->c_str(), FALSE)) {
        wrong = Failed("CopyFileW", *staged);
    }
    return wrong.empty() ? GiveDacl(*staged, list) : wrong;
}

// A user without the rights to administer services: the caller's token
// with the Administrators group made deny-only.
TEST(WithoutRights, EveryRequestFailsAndNothingChanges) {
    std::string wine = e2e::WineVersion();
    if (!wine.empty()) GTEST_SKIP() << "Wine " << wine << " grants every access: tested on Windows only";
    HANDLE own = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(),
                                 TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, &own));
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize));
    SID_AND_ATTRIBUTES denied{sid, 0};
    HANDLE restricted = nullptr;
    ASSERT_TRUE(CreateRestrictedToken(own, DISABLE_MAX_PRIVILEGE, 1, &denied, 0, nullptr, 0, nullptr, &restricted));
    CloseHandle(own);
    std::string wrong = GrantTheUserByDefault(restricted);
    if (!wrong.empty()) CloseHandle(restricted);
    ASSERT_EQ("", wrong);
    std::wstring folder = gWork + L"\\without_rights";
    std::wstring stewmgr;
    wrong = StageForUser(restricted, gStewmgr, folder, &stewmgr);
    if (!wrong.empty()) CloseHandle(restricted);
    ASSERT_EQ("", wrong) << "cannot stage stewmgr.exe in a folder that the restricted token's user may read and run";
    struct {
        const wchar_t *word;
        Arrangement guide;
        std::string output;
    } const runs[] = {
        {L"-start", kStopped, start_failed},
        {L"-stop", kRunning, stop_failed_failed},
        {L"-u", kRunning, uninstall_failed},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(e2e::Narrow(r.word));
        Arrange(r.guide, kRunning);
        if (HasFatalFailure()) break;
        e2e::Launch launch;
        launch.application = stewmgr;
        launch.commandLine = e2e::CommandLine(stewmgr, {r.word});
        launch.directory = folder;
        launch.token = restricted;
        ExpectRun(e2e::Run(launch), r.output, 0);
        EXPECT_EQ(r.guide.state, gServices->StateOf(kGuide));
        EXPECT_EQ(State::Running, gServices->StateOf(kTavrel));
        EXPECT_TRUE(gServices->Logged().empty());
    }
    CloseHandle(restricted);
    DeleteFileW(stewmgr.c_str());
    RemoveDirectoryW(folder.c_str());
}

// ---- The suite's own waits and guards ----

// What somebody else does to a service behind the suite's back, through
// handles of their own.
std::wstring CommandLineOf(const std::wstring &name) {
    std::wstring binary;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == nullptr ? nullptr : OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG);
    DWORD needed = 0;
    if (service != nullptr) QueryServiceConfigW(service, nullptr, 0, &needed);
    std::string config(needed, '\0');
    auto *info = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(config.data());
    if (needed > 0 && QueryServiceConfigW(service, info, needed, &needed) && info->lpBinaryPathName != nullptr) {
        binary = info->lpBinaryPathName;
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return binary;
}

bool SetCommandLine(const std::wstring &name, const std::wstring &binary) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == nullptr ? nullptr : OpenServiceW(manager, name.c_str(), SERVICE_CHANGE_CONFIG);
    BOOL changed = service != nullptr &&
                   ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                        binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return changed != 0;
}

// Sends one stop control and waits until the manager reports the service
// stopped and its process (when it may be opened) has ended.
bool StopBehindTheSuitesBack(const std::wstring &name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        manager == nullptr ? nullptr : OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    HANDLE process = nullptr;
    if (service != nullptr && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                                                   sizeof status, &needed)) {
        process = OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId);
    }
    SERVICE_STATUS sent{};
    bool stopped = service != nullptr && ControlService(service, SERVICE_CONTROL_STOP, &sent);
    DWORD since = GetTickCount();
    while (stopped && status.dwCurrentState != SERVICE_STOPPED) {
        stopped = GetTickCount() - since < e2e::kWaitMilliseconds &&
                  QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                                       sizeof status, &needed);
        Sleep(50);
    }
    if (process != nullptr) {
        stopped = stopped && WaitForSingleObject(process, e2e::kWaitMilliseconds) == WAIT_OBJECT_0;
        CloseHandle(process);
    }
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return stopped;
}

// The guide stops, and its process ends, after the suite has read its
// status and before it looks at its process: the status said running,
// the process is gone, and the manager says STOPPED.  The wait goes on
// and sees the guide stopped.  (Under load this is what a clean stop
// looks like now and then.)
TEST(Waits, AServiceThatStopsWhileItsStateIsReadIsSeenStopped) {
    Arrange(kRunning, kStopped);
    if (HasFatalFailure()) return;
    bool stopped = false;
    bool tried = false;
    gServices->SetHook([&](e2e::Moment moment, const std::wstring &name) {
        if (moment != e2e::Moment::StatusRead || name != kGuide || tried) return;
        tried = true;
        stopped = StopBehindTheSuitesBack(kGuide);
    });
    std::string wrong = gServices->WaitFor(kGuide, State::Stopped, kSettleSeconds);
    gServices->SetHook(nullptr);
    ASSERT_TRUE(stopped) << "the guide could not be stopped from outside the suite";
    EXPECT_EQ("", wrong);
    ExpectLog({{kGuideName, kStopping}, {kTavrelName, {}}});
}

// Ends the service's process, as a crash would, and waits until it has
// ended.
bool EndProcessBehindTheSuitesBack(const std::wstring &name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager == nullptr ? nullptr : OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    HANDLE process = nullptr;
    if (service != nullptr && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                                                   sizeof status, &needed)) {
        process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, status.dwProcessId);
    }
    bool ended = process != nullptr && TerminateProcess(process, 3) &&
                 WaitForSingleObject(process, e2e::kWaitMilliseconds) == WAIT_OBJECT_0;
    if (process != nullptr) CloseHandle(process);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return ended;
}

// Somebody else takes the guide's name over (its command line is no
// longer the demo's) after the suite last saw it as its own and before it
// changes it: the suite checks it again, refuses, and leaves it as it is.
struct TakeOver {
    const char *label;
    Arrangement before; // the guide, as the suite arranged it
    e2e::Moment moment; // when it is taken over
    Arrangement asked;  // what the suite is then asked to make of it
    State after;        // the guide, as it must be left
    // Its process ends once the suite has read its status, as if it had
    // crashed: the suite, seeing it running with its process gone, starts
    // it again before it stops it.
    bool crashes = false;
};

STEWMGR_CASE_PRINTED_BY_LABEL(TakeOver)

class Guards : public testing::TestWithParam<TakeOver> {};

TEST_P(Guards, AServiceTakenOverBeforeAChangeIsRefusedAndLeftAlone) {
    const TakeOver &c = GetParam();
    Arrange(c.before, kStopped);
    if (HasFatalFailure()) return;
    const std::wstring ours = CommandLineOf(kGuide);
    ASSERT_NE(L"", ours);
    const std::wstring foreign = L"C:\\windows\\system32\\notepad.exe";
    bool taken = false;
    bool crashed = false;
    gServices->SetHook([&](e2e::Moment moment, const std::wstring &name) {
        if (name != kGuide) return;
        if (c.crashes && moment == e2e::Moment::StatusRead && !crashed) crashed = EndProcessBehindTheSuitesBack(kGuide);
        if (moment == c.moment && !taken) taken = SetCommandLine(kGuide, foreign);
    });
    std::string refused = gServices->Arrange(kGuide, c.asked);
    gServices->SetHook(nullptr);
    EXPECT_EQ(c.crashes, crashed) << "the guide's process was not ended once its status was read";
    EXPECT_TRUE(taken) << "the guide was not taken over at that moment";
    EXPECT_NE(std::string::npos, refused.find("'" + kGuideName + "' exists and is not this folder's demo service"))
        << refused;
    EXPECT_EQ(e2e::Narrow(foreign), e2e::Narrow(CommandLineOf(kGuide))) << "the guide's command line";
    // A crashed service: Windows' manager reports it stopped (a moment
    // later), Wine's goes on reporting it running with its process gone.
    State left = gServices->StateOf(kGuide);
    if (c.crashes && left == State::ProcessGone) left = c.after;
    EXPECT_STREQ(e2e::StateName(c.after), e2e::StateName(left));
    ExpectLog({{kGuideName, {}}, {kTavrelName, {}}});
    // Handed back, so that the suite can go on and remove it at the end.
    if (gServices->StateOf(kGuide) != State::Gone) {
        EXPECT_TRUE(SetCommandLine(kGuide, ours));
    }
}

// clang-format off
const TakeOver kTakeOvers[] = {
    {"before a stop", kRunning, e2e::Moment::BeforeStop, kStopped, State::Running},
    {"before a new command line", kStopped, e2e::Moment::BeforeChange, {State::Stopped, Mode::SlowStop},
     State::Stopped},
    {"before a deletion", kStopped, e2e::Moment::BeforeDelete, kGone, State::Stopped},
    {"before it is started again", kRunning, e2e::Moment::BeforeStart, kStopped, State::Stopped, true},
    // Already as asked: the suite would leave it so and run stewmgr on it.
    {"while it is already as asked", kStopped, e2e::Moment::StatusRead, kStopped, State::Stopped},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(TakenOver, Guards, testing::ValuesIn(kTakeOvers), CaseName<TakeOver>);

// ---- The ANSI code page ----

// The conversion's bounds under code pages where a character takes more
// than one byte, run against exe.
void ExpectBoundsOf(const std::wstring &exe) {
    Arrange(kGone, kGone);
    if (testing::Test::HasFatalFailure()) return;
    // U+3042 takes two bytes in code page 932 and three in UTF-8.
    const wchar_t kWide = L'\u3042';
    struct {
        const char *label;
        std::wstring commandLine;
        const char *output;
        DWORD status;
    } const runs[] = {
        // 21,844 three-byte characters and their NUL leave too little room
        // for "-stop" in a buffer of two bytes a unit.
        {"a program name of 21,844 such characters, then -stop", L"\"" + std::wstring(21844, kWide) + L"\" -stop",
         stop_failed_failed, 0},
        {"a program name of 32,000 such characters, then -stop", L"\"" + std::wstring(32000, kWide) + L"\" -stop",
         stop_failed_failed, 0},
        {"an argument of 32,764 such characters", L"x " + std::wstring(32764, kWide), usage, 1},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(r.label);
        e2e::Launch launch;
        launch.application = exe;
        launch.commandLine = r.commandLine;
        ExpectRun(e2e::Run(launch), r.output, r.status);
    }
}

// Windows 10 1903 (build 18362) and later, and Wine, give a program whose
// manifest asks for it the UTF-8 code page: there best fit does not apply,
// and the conversion must still work.  Both exes are built with that
// manifest and go beside this program: the probe shows that it applied.
TEST(CodePageUtf8, Utf8VariantActsOnTheWordAndNotOnLookAlikes) {
    if (e2e::WineVersion().empty() && e2e::WindowsBuild() < 18362) {
        GTEST_SKIP() << "Windows build " << e2e::WindowsBuild() << " ignores activeCodePage (needs 18362)";
    }
    std::wstring here = e2e::FolderOf(e2e::ThisExe());
    std::wstring probe = here + L"\\code_page_probe.exe";
    std::wstring utf8 = here + L"\\stewmgr_utf8.exe";
    for (const std::wstring &exe : {probe, utf8}) {
        ASSERT_TRUE(e2e::FileExists(exe)) << "no " << e2e::Narrow(exe) << " beside stewmgr_e2e.exe";
    }
    e2e::Launch report;
    report.application = probe;
    report.commandLine = e2e::CommandLine(probe, {});
    e2e::Outcome reported = e2e::Run(report);
    ASSERT_TRUE(reported.started && reported.finished) << "the probe did not run: error " << reported.error;
    ASSERT_EQ("65001\r\n", reported.out) << "the ANSI code page of a program whose manifest asks for UTF-8";

    struct {
        std::wstring word;
        std::string output;
        DWORD status;
    } const runs[] = {
        {L"\u2212stop", kUsage, 1},
        {L"-\uff53\uff54\uff4f\uff50", kUsage, 1},
        {L"-stop", stop_ok_ok, 0},
    };
    for (const auto &r : runs) {
        SCOPED_TRACE(Shown(r.word));
        Arrange(kRunning, kRunning);
        if (HasFatalFailure()) return;
        e2e::Launch launch;
        launch.application = utf8;
        launch.commandLine = e2e::CommandLine(utf8, {r.word});
        ExpectRun(e2e::Run(launch), r.output, r.status);
    }
    ExpectBoundsOf(utf8);
}

// Under Wine the ANSI code page follows the Unix locale: CTest runs these
// under ja_JP.UTF-8 and hi_IN.UTF-8.  Elsewhere they say so and skip.
void ExpectBounds(UINT codePage) {
    if (GetACP() != codePage) {
        GTEST_SKIP() << "the ANSI code page here is " << GetACP() << ", not " << codePage;
    }
    ExpectBoundsOf(gStewmgr);
}

TEST(CodePage932, ConversionBounds) {
    ExpectBounds(932);
}

TEST(CodePage65001, ConversionBounds) {
    ExpectBounds(CP_UTF8);
}

// ---- Finding the files, and the program's own safety ----

std::wstring Option(const std::vector<std::wstring> &arguments, const std::wstring &name) {
    for (const std::wstring &argument : arguments) {
        if (argument.compare(0, name.size(), name) == 0) return argument.substr(name.size());
    }
    return {};
}

std::wstring FullPath(const std::wstring &path) {
    wchar_t full[MAX_PATH * 4];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 4, full, nullptr);
    return n == 0 || n >= MAX_PATH * 4 ? path : std::wstring(full, n);
}

// Everything an earlier run left in the work folder goes: a quit file
// left behind would end the next run's services at once.
void EmptyFolder(const std::wstring &folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

int Refuse(const std::string &why) {
    (void)std::fprintf(stderr, "stewmgr_e2e: %s\n", why.c_str());
    (void)std::fflush(stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    // No error box for a child that cannot start: it fails at once.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    int count = 0;
    wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments(wide, wide + count);
    LocalFree(wide);
    std::wstring here = e2e::FolderOf(e2e::ThisExe());
    gStewmgr = Option(arguments, L"--stewmgr=");
    gDemo = Option(arguments, L"--demo=");
    gStewmgr = FullPath(gStewmgr.empty() ? here + L"\\stewmgr.exe" : gStewmgr);
    gDemo = FullPath(gDemo.empty() ? here + L"\\demo_service.exe" : gDemo);
    for (const std::wstring &file : {gStewmgr, gDemo}) {
        if (!e2e::FileExists(file)) {
            return Refuse("no " + e2e::Narrow(file) + ": put stewmgr.exe and demo_service.exe beside " +
                          "stewmgr_e2e.exe, or name them with --stewmgr= and --demo=");
        }
    }
    gWork = here + L"\\stewmgr_e2e.work";
    CreateDirectoryW(gWork.c_str(), nullptr);
    EmptyFolder(gWork);

    // Plain output wherever it runs (CTest under Wine, the workflow on
    // Windows); an option given still wins.
    GTEST_FLAG_SET(color, "no");
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new EndAfterBrokenArrangement);
    std::wstring wait = Option(arguments, L"--service-wait=");
    DWORD waitSeconds = e2e::kWaitMilliseconds / 1000;
    if (!wait.empty()) {
        waitSeconds = static_cast<DWORD>(std::wcstoul(wait.c_str(), nullptr, 10));
        if (waitSeconds == 0 || wait.find_first_not_of(L"0123456789") != std::wstring::npos) {
            return Refuse("--service-wait= takes a positive whole number of seconds, not " + e2e::Narrow(wait));
        }
    }
    e2e::Services services(gDemo, gWork + L"\\services.log", waitSeconds);
    std::string foreign = services.CheckNamesAreOurs({kGuide, kTavrel});
    if (!foreign.empty()) return Refuse(foreign);
    gServices = &services;

    int status = RUN_ALL_TESTS();

    // Whatever failed, nothing of ours stays registered.
    std::string left = services.RemoveAll();
    for (const std::wstring &name : {kGuide, kTavrel}) {
        if (services.StateOf(name) != State::Gone) left += " '" + e2e::Narrow(name) + "' is still installed;";
    }
    gServices = nullptr;
    if (!left.empty()) {
        (void)std::fprintf(stderr, "stewmgr_e2e: the services could not be removed:%s\n", left.c_str());
        return 1;
    }
    return status;
}
