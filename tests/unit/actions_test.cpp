// Whole runs, from the command line to the exit status, against the
// stand-in service manager: what is printed, which service is asked to
// start, stop or be deleted, in which order, and what the manager is left
// with.  How each operation opens and closes its handles is the
// operations' own table (service_control_test.cpp).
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
    // Every start, stop control and deletion asked of the manager, in order.
    Calls requests;
    // What the manager is left with.
    StandinState guideAfter;
    StandinState tavrelAfter;
};

STEWMGR_CASE_PRINTED_BY_LABEL(RunCase)

class Runs : public StandinFixture<testing::TestWithParam<RunCase>> {};

// Prints exactly the sequence of texts, and exits with the status.
TEST_P(Runs, ExactTextsAndStatus) {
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
    EXPECT_EQ(c.requests, Requests(StandinCalls()));
    EXPECT_EQ(c.guideAfter, StandinStateOf(expected::guide_service));
    EXPECT_EQ(c.tavrelAfter, StandinStateOf(expected::tavrel_service));
    EXPECT_EQ(0, StandinOpenHandleCount());
}

const char *const kGuide = expected::guide_service;
const char *const kTavrel = expected::tavrel_service;
const StandinState kMissing = StandinMissing;
const StandinState kStopped = StandinStopped;
const StandinState kRunning = StandinRunning;
const StandinState kRefusesStop = StandinRunningRefusesStop;

using namespace expected;

// clang-format off
const RunCase kRunCases[] = {
    {"usage no argument", nullptr, kRunning, kRunning, StandinAdministrator, usage, 1, {}, kRunning, kRunning},
    {"usage help", "-help", kRunning, kRunning, StandinAdministrator, usage, 1, {}, kRunning, kRunning},
    {"usage question mark", "?", kRunning, kRunning, StandinAdministrator, usage, 1, {}, kRunning, kRunning},
    {"usage unknown word", "-i", kRunning, kRunning, StandinAdministrator, usage, 1, {}, kRunning, kRunning},

    {"start stopped guide", "-start", kStopped, kStopped, StandinAdministrator, start_ok, 0,
     {Start(kGuide, 1)}, kRunning, kStopped},
    {"start running guide", "-START", kRunning, kStopped, StandinAdministrator, start_failed, 0,
     {Start(kGuide, 0)}, kRunning, kStopped},
    {"start missing guide", "-start", kMissing, kStopped, StandinAdministrator, start_failed, 0,
     {}, kMissing, kStopped},
    {"start without rights", "-start", kStopped, kStopped, StandinWithoutRights, start_failed, 0,
     {}, kStopped, kStopped},

    {"stop both running", "-stop", kRunning, kRunning, StandinAdministrator, stop_ok_ok, 0,
     {Stop(kTavrel, 1), Stop(kGuide, 1)}, kStopped, kStopped},
    {"stop neither installed", "-stop", kMissing, kMissing, StandinAdministrator, stop_failed_failed, 0,
     {}, kMissing, kMissing},
    {"stop both stopped", "-Stop", kStopped, kStopped, StandinAdministrator, stop_failed_failed, 0,
     {Stop(kTavrel, 0), Stop(kGuide, 0)}, kStopped, kStopped},
    {"stop tavrel refuses guide stops", "-stop", kRunning, kRefusesStop, StandinAdministrator, stop_failed_ok, 0,
     {Stop(kTavrel, 0), Stop(kGuide, 1)}, kStopped, kRefusesStop},
    {"stop tavrel missing guide stops", "-stop", kRunning, kMissing, StandinAdministrator, stop_failed_ok, 0,
     {Stop(kGuide, 1)}, kStopped, kMissing},
    {"stop tavrel stops guide missing", "-stop", kMissing, kRunning, StandinAdministrator, stop_ok_failed, 0,
     {Stop(kTavrel, 1)}, kMissing, kStopped},
    {"stop without rights", "-stop", kRunning, kRunning, StandinWithoutRights, stop_failed_failed, 0,
     {}, kRunning, kRunning},

    // The announced stop, then the uninstall's own stop and the deletion.
    {"uninstall running guide", "-u", kRunning, kRunning, StandinAdministrator, uninstall_ok, 0,
     {Stop(kGuide, 1), Stop(kGuide, 0), Delete(kGuide, 1)}, kMissing, kRunning},
    {"uninstall stopped guide", "-U", kStopped, kRunning, StandinAdministrator, uninstall_ok, 0,
     {Stop(kGuide, 0), Stop(kGuide, 0), Delete(kGuide, 1)}, kMissing, kRunning},
    // Two stop controls, both refused: marked, and gone once it stops.
    {"uninstall guide refusing stop", "-u", kRefusesStop, kMissing, StandinAdministrator, uninstall_ok, 0,
     {Stop(kGuide, 0), Stop(kGuide, 0), Delete(kGuide, 1)}, StandinMarkedForDeletion, kMissing},
    {"uninstall missing guide", "-u", kMissing, kRunning, StandinAdministrator, uninstall_failed, 0,
     {}, kMissing, kRunning},
    {"uninstall without rights", "-u", kRunning, kRunning, StandinWithoutRights, uninstall_failed, 0,
     {}, kRunning, kRunning},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(, Runs, testing::ValuesIn(kRunCases), CaseName<RunCase>);

} // namespace
