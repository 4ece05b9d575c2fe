// Whole runs, from the command line to the exit status, against the
// stand-in service manager: what is printed, which services are asked for
// what and in which order, and what the manager is left with.
#include "actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stdout.h"
#include "case_name.h"
#include "expected_output.h"
#include "standin_fixture.h"
#include "standin_scm/standin_scm.h"

namespace {

enum Installed { Missing, Stopped, Running, RunningRefusesStop };

struct RunCase {
    const char *label;
    const char *word; // nullptr: no argument
    Installed guide;
    Installed tavrel;
    int administrator;
    const char *output;
    // What each service was asked, in order, as the stand-in records it.
    std::vector<std::string> requests;
    int status;
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.label;
}

void Install(const char *name, Installed state) {
    if (state != Missing) StandinAddService(name, state != Stopped, state != RunningRefusesStop);
}

class Runs : public StandinFixture<testing::TestWithParam<RunCase>> {};

TEST_P(Runs, PrintExactlyTheSequenceAndExitWithTheStatus) {
    const RunCase &c = GetParam();
    Install(GuideServiceName, c.guide);
    Install(TavrelServiceName, c.tavrel);
    StandinSetManagerAccess(c.administrator);

    std::string program = "stewmgr";
    std::string word = c.word == nullptr ? "" : c.word;
    char *argv[] = {&program[0], &word[0], nullptr};
    int status = -1;
    std::string out = CaptureStdout([&] { status = RunAction(ParseCommandLine(c.word == nullptr ? 1 : 2, argv)); });

    EXPECT_EQ(std::string(c.output), out);
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.requests, StandinRequests());
    EXPECT_TRUE(StandinOpenHandles().empty());
}

const char *const kGuide = GuideServiceName;
const char *const kTavrel = TavrelServiceName;

std::string Req(const char *service, const char *request) {
    return std::string(service) + ": " + request;
}

using namespace expected;

const std::string kStartOk = std::string(start_guide_trying) + start_guide_ok;
const std::string kStartFailed = std::string(start_guide_trying) + start_guide_failed;
const std::string kUninstallOk = std::string(stop_guide_trying) + uninstall_guide_ok;
const std::string kUninstallFailed = std::string(stop_guide_trying) + uninstall_guide_failed;

std::string StopOutput(int tavrelStopped, int guideStopped) {
    return std::string(stop_tavrel_trying) + (tavrelStopped ? stop_tavrel_ok : stop_tavrel_failed) +
           stop_guide_trying + (guideStopped ? stop_guide_ok : stop_guide_failed);
}

const std::string kStopBothOk = StopOutput(1, 1);
const std::string kStopNeither = StopOutput(0, 0);
const std::string kStopGuideOnly = StopOutput(0, 1);
const std::string kStopTavrelOnly = StopOutput(1, 0);

const RunCase kRunCases[] = {
    {"usage no argument", nullptr, Running, Running, 1, usage, {}, 1},
    {"usage help", "-help", Running, Running, 1, usage, {}, 1},
    {"usage question mark", "?", Running, Running, 1, usage, {}, 1},
    {"usage unknown word", "-i", Running, Running, 1, usage, {}, 1},

    {"start stopped guide", "-start", Stopped, Stopped, 1, kStartOk.c_str(),
     {Req(kGuide, "open = H2"), Req(kGuide, "start = 1")}, 0},
    {"start running guide", "-START", Running, Stopped, 1, kStartFailed.c_str(),
     {Req(kGuide, "open = H2"), Req(kGuide, "start = 0")}, 0},
    {"start missing guide", "-start", Missing, Stopped, 1, kStartFailed.c_str(), {Req(kGuide, "open = NULL")}, 0},
    {"start without rights", "-start", Stopped, Stopped, 0, kStartFailed.c_str(), {}, 0},

    {"stop both running", "-stop", Running, Running, 1, kStopBothOk.c_str(),
     {Req(kTavrel, "open = H2"), Req(kTavrel, "stop = 1"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 1")}, 0},
    {"stop neither installed", "-stop", Missing, Missing, 1, kStopNeither.c_str(),
     {Req(kTavrel, "open = NULL"), Req(kGuide, "open = NULL")}, 0},
    {"stop both stopped", "-Stop", Stopped, Stopped, 1, kStopNeither.c_str(),
     {Req(kTavrel, "open = H2"), Req(kTavrel, "stop = 0"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0")}, 0},
    {"stop tavrel refuses guide stops", "-stop", Running, RunningRefusesStop, 1, kStopGuideOnly.c_str(),
     {Req(kTavrel, "open = H2"), Req(kTavrel, "stop = 0"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 1")}, 0},
    {"stop tavrel missing guide stops", "-stop", Running, Missing, 1, kStopGuideOnly.c_str(),
     {Req(kTavrel, "open = NULL"), Req(kGuide, "open = H3"), Req(kGuide, "stop = 1")}, 0},
    {"stop tavrel stops guide missing", "-stop", Missing, Running, 1, kStopTavrelOnly.c_str(),
     {Req(kTavrel, "open = H2"), Req(kTavrel, "stop = 1"), Req(kGuide, "open = NULL")}, 0},
    {"stop without rights", "-stop", Running, Running, 0, kStopNeither.c_str(), {}, 0},

    {"uninstall running guide", "-u", Running, Running, 1, kUninstallOk.c_str(),
     {Req(kGuide, "open = H2"), Req(kGuide, "stop = 1"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0"),
      Req(kGuide, "delete = 1")},
     0},
    {"uninstall stopped guide", "-U", Stopped, Running, 1, kUninstallOk.c_str(),
     {Req(kGuide, "open = H2"), Req(kGuide, "stop = 0"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0"),
      Req(kGuide, "delete = 1")},
     0},
    {"uninstall guide refusing stop", "-u", RunningRefusesStop, Missing, 1, kUninstallOk.c_str(),
     {Req(kGuide, "open = H2"), Req(kGuide, "stop = 0"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0"),
      Req(kGuide, "delete = 1")},
     0},
    {"uninstall missing guide", "-u", Missing, Running, 1, kUninstallFailed.c_str(),
     {Req(kGuide, "open = NULL"), Req(kGuide, "open = NULL")}, 0},
    {"uninstall without rights", "-u", Running, Running, 0, kUninstallFailed.c_str(), {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, Runs, testing::ValuesIn(kRunCases), CaseName<RunCase>);

// What the manager is left with, beyond what each run printed.
using RunEffects = StandinFixture<>;

TEST_F(RunEffects, StartTouchesTheGuideAlone) {
    StandinAddService(GuideServiceName, 0, 1);
    StandinAddService(TavrelServiceName, 0, 1);
    CaptureStdout([] { RunAction(ActionStart); });
    EXPECT_TRUE(StandinServiceRunning(GuideServiceName));
    EXPECT_FALSE(StandinServiceRunning(TavrelServiceName));
}

TEST_F(RunEffects, UninstallRemovesTheGuideAndLeavesTavrelRunning) {
    StandinAddService(GuideServiceName, 1, 1);
    StandinAddService(TavrelServiceName, 1, 1);
    CaptureStdout([] { RunAction(ActionUninstall); });
    EXPECT_FALSE(StandinServiceExists(GuideServiceName));
    EXPECT_TRUE(StandinServiceRunning(TavrelServiceName));
}

TEST_F(RunEffects, UninstallMarksAGuideThatWillNotStopAndItStaysUntilItStops) {
    StandinAddService(GuideServiceName, 1, 0);
    CaptureStdout([] { RunAction(ActionUninstall); });
    EXPECT_TRUE(StandinServiceExists(GuideServiceName));
    EXPECT_TRUE(StandinServiceMarkedForDeletion(GuideServiceName));
    EXPECT_EQ(2, StandinStopControlsReceived(GuideServiceName));
}

// The manager sees exactly the requests each action needs, and no more:
// per service operation a connection, a service handle, the operation
// itself and two closes; the uninstall's own operation is a stop and a
// deletion.
TEST_F(RunEffects, EachActionMakesOnlyTheRequestsItNeeds) {
    struct {
        ServiceAction action;
        size_t requests;
    } const cases[] = {{ActionStart, 5}, {ActionStop, 10}, {ActionUninstall, 11}, {ActionNone, 0}};
    for (const auto &c : cases) {
        StandinReset();
        StandinAddService(GuideServiceName, c.action != ActionStart, 1);
        StandinAddService(TavrelServiceName, 1, 1);
        CaptureStdout([&] { RunAction(c.action); });
        EXPECT_EQ(c.requests, StandinCalls().size()) << "action " << c.action;
    }
}

} // namespace
