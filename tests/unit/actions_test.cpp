// Whole runs, from the command line to the exit status, against the
// stand-in service manager: what is printed, which services are asked for
// what and in which order, and what the manager is left with.
#include "actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls.h"
#include "capture_stdout.h"
#include "case_name.h"
#include "expected_output.h"
#include "standin_fixture.h"
#include "standin_scm/standin_scm.h"

namespace {

struct RunCase {
    const char *label;
    const char *word; // nullptr: no argument
    StandinState guide;
    StandinState tavrel;
    StandinCaller caller;
    std::string output;
    int status;
    // Every call that reached the manager, in order.
    Calls calls;
    // What the manager is left with.
    StandinState guideAfter;
    StandinState tavrelAfter;
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.label;
}

class Runs : public StandinFixture<testing::TestWithParam<RunCase>> {};

TEST_P(Runs, PrintExactlyTheSequenceAndExitWithTheStatus) {
    const RunCase &c = GetParam();
    StandinInstall(expected::guide_service, c.guide);
    StandinInstall(expected::tavrel_service, c.tavrel);
    StandinSetCaller(c.caller);

    std::string program = "stewmgr";
    std::string word = c.word == nullptr ? "" : c.word;
    char *argv[] = {program.data(), word.data(), nullptr};
    int status = -1;
    std::string out = CaptureStdout([&] { status = RunAction(ParseCommandLine(c.word == nullptr ? 1 : 2, argv)); });

    EXPECT_EQ(c.output, out);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.calls, StandinCalls());
    EXPECT_EQ(c.guideAfter, StandinStateOf(expected::guide_service));
    EXPECT_EQ(c.tavrelAfter, StandinStateOf(expected::tavrel_service));
    EXPECT_EQ(0, StandinOpenHandleCount());
}

const char *const kGuide = expected::guide_service;
const char *const kTavrel = expected::tavrel_service;
const StandinCaller kAdmin = StandinAdministrator;
const StandinCaller kUser = StandinWithoutRights;
const StandinState kMissing = StandinMissing;
const StandinState kStopped = StandinStopped;
const StandinState kRunning = StandinRunning;
const StandinState kRefusesStop = StandinRunningRefusesStop;

using namespace expected;

// The uninstall's two operations on the guide: the announced stop, then
// the uninstall's own stop and deletion.
Calls UninstallCalls(int firstStop, int secondStop) {
    return Then({OnService(kGuide, {Stop(kGuide, firstStop)}),
                 OnService(kGuide, {Stop(kGuide, secondStop), Delete(kGuide, 1)})});
}

// clang-format off
const RunCase kRunCases[] = {
    {"usage no argument", nullptr, kRunning, kRunning, kAdmin, usage, 1, {}, kRunning, kRunning},
    {"usage help", "-help", kRunning, kRunning, kAdmin, usage, 1, {}, kRunning, kRunning},
    {"usage question mark", "?", kRunning, kRunning, kAdmin, usage, 1, {}, kRunning, kRunning},
    {"usage unknown word", "-i", kRunning, kRunning, kAdmin, usage, 1, {}, kRunning, kRunning},

    {"start stopped guide", "-start", kStopped, kStopped, kAdmin, start_ok, 0,
     OnService(kGuide, {Start(kGuide, 1)}), kRunning, kStopped},
    {"start running guide", "-START", kRunning, kStopped, kAdmin, start_failed, 0,
     OnService(kGuide, {Start(kGuide, 0)}), kRunning, kStopped},
    {"start missing guide", "-start", kMissing, kStopped, kAdmin, start_failed, 0,
     NoSuchService(kGuide), kMissing, kStopped},
    {"start without rights", "-start", kStopped, kStopped, kUser, start_failed, 0,
     ManagerRefused(), kStopped, kStopped},

    {"stop both running", "-stop", kRunning, kRunning, kAdmin, stop_ok_ok, 0,
     Then({OnService(kTavrel, {Stop(kTavrel, 1)}), OnService(kGuide, {Stop(kGuide, 1)})}), kStopped, kStopped},
    {"stop neither installed", "-stop", kMissing, kMissing, kAdmin, stop_failed_failed, 0,
     Then({NoSuchService(kTavrel), NoSuchService(kGuide)}), kMissing, kMissing},
    {"stop both stopped", "-Stop", kStopped, kStopped, kAdmin, stop_failed_failed, 0,
     Then({OnService(kTavrel, {Stop(kTavrel, 0)}), OnService(kGuide, {Stop(kGuide, 0)})}), kStopped, kStopped},
    {"stop tavrel refuses guide stops", "-stop", kRunning, kRefusesStop, kAdmin, stop_failed_ok, 0,
     Then({OnService(kTavrel, {Stop(kTavrel, 0)}), OnService(kGuide, {Stop(kGuide, 1)})}), kStopped, kRefusesStop},
    {"stop tavrel missing guide stops", "-stop", kRunning, kMissing, kAdmin, stop_failed_ok, 0,
     Then({NoSuchService(kTavrel), OnService(kGuide, {Stop(kGuide, 1)})}), kStopped, kMissing},
    {"stop tavrel stops guide missing", "-stop", kMissing, kRunning, kAdmin, stop_ok_failed, 0,
     Then({OnService(kTavrel, {Stop(kTavrel, 1)}), NoSuchService(kGuide)}), kMissing, kStopped},
    {"stop without rights", "-stop", kRunning, kRunning, kUser, stop_failed_failed, 0,
     Then({ManagerRefused(), ManagerRefused()}), kRunning, kRunning},

    {"uninstall running guide", "-u", kRunning, kRunning, kAdmin, uninstall_ok, 0,
     UninstallCalls(1, 0), kMissing, kRunning},
    {"uninstall stopped guide", "-U", kStopped, kRunning, kAdmin, uninstall_ok, 0,
     UninstallCalls(0, 0), kMissing, kRunning},
    // Two stop controls, both refused: marked, and gone once it stops.
    {"uninstall guide refusing stop", "-u", kRefusesStop, kMissing, kAdmin, uninstall_ok, 0,
     UninstallCalls(0, 0), StandinMarkedForDeletion, kMissing},
    {"uninstall missing guide", "-u", kMissing, kRunning, kAdmin, uninstall_failed, 0,
     Then({NoSuchService(kGuide), NoSuchService(kGuide)}), kMissing, kRunning},
    {"uninstall without rights", "-u", kRunning, kRunning, kUser, uninstall_failed, 0,
     Then({ManagerRefused(), ManagerRefused()}), kRunning, kRunning},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, Runs, testing::ValuesIn(kRunCases), CaseName<RunCase>);

} // namespace
