// Whole runs, from the command line to the exit status, against the
// stand-in service manager: what is printed, which services are asked for
// what and in which order, and what the manager is left with.
#include "actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_stdout.h"
#include "expected_usage.h"
#include "standin_scm.h"

namespace {

enum Installed { Missing, Stopped, Running, RunningRefusesStop };

struct RunCase {
    const char *label;
    const char *word; // nullptr: no argument
    Installed guide;
    Installed tavrel;
    int administrator;
    const char *output;
    // Each request that reached a service, as "<service>: <call> = <result>".
    std::vector<std::string> requests;
    int status;
};

void PrintTo(const RunCase &c, std::ostream *os) {
    *os << c.label;
}

void Install(const char *name, Installed state) {
    if (state != Missing) StandinAddService(name, state != Stopped, state != RunningRefusesStop);
}

// The calls that name a service or act on one, with the service's name in
// place of its handle, so a case reads as what each service was asked.
std::vector<std::string> ServiceRequests() {
    std::vector<std::string> requests;
    std::string current;
    for (const std::string &call : StandinCalls()) {
        if (call.rfind("OpenServiceA(", 0) == 0) {
            std::string::size_type open = call.find('"');
            current = call.substr(open + 1, call.find('"', open + 1) - open - 1);
            requests.push_back(current + ": open" + call.substr(call.rfind(" = ")));
        } else if (call.rfind("StartServiceA(", 0) == 0) {
            requests.push_back(current + ": start" + call.substr(call.rfind(" = ")));
        } else if (call.rfind("ControlService(", 0) == 0) {
            requests.push_back(current + ": stop" + call.substr(call.rfind(" = ")));
        } else if (call.rfind("DeleteService(", 0) == 0) {
            requests.push_back(current + ": delete" + call.substr(call.rfind(" = ")));
        }
    }
    return requests;
}

class Runs : public testing::TestWithParam<RunCase> {
protected:
    void SetUp() override { StandinReset(); }
    void TearDown() override { StandinReset(); }
};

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
    EXPECT_EQ(c.requests, ServiceRequests());
    EXPECT_TRUE(StandinOpenHandles().empty());
}

const char kGuide[] = "Velorin ORVA Program Guide";
const char kTavrel[] = "Velorin Tavrel";

std::string Req(const char *service, const char *request) {
    return std::string(service) + ": " + request;
}

const char kStartOk[] = "Trying to start Velorin ORVA Program Guide \n"
                        "Successfully started Velorin ORVA Program Guide \n";
const char kStartFailed[] = "Trying to start Velorin ORVA Program Guide \n"
                            "Failed to start Velorin ORVA Program Guide \n";
const char kUninstallOk[] = "Trying to stop Velorin ORVA Program Guide \n"
                            "Successfully UnInstalled Velorin ORVA Program Guide \n";
const char kUninstallFailed[] = "Trying to stop Velorin ORVA Program Guide \n"
                                "Failed to UnInstall Velorin ORVA Program Guide \n";

std::string StopOutput(int tavrelStopped, int guideStopped) {
    return std::string("Trying to stop Velorin Tavrel \n") +
           (tavrelStopped ? "Successfully stopped Velorin Tavrel \n" : "Failed to stop Velorin Tavrel \n") +
           "Trying to stop Velorin ORVA Program Guide \n" +
           (guideStopped ? "Successfully stopped Velorin ORVA Program Guide \n"
                         : "Failed to stop Velorin ORVA Program Guide \n");
}

const std::string kStopBothOk = StopOutput(1, 1);
const std::string kStopNeither = StopOutput(0, 0);
const std::string kStopGuideOnly = StopOutput(0, 1);
const std::string kStopTavrelOnly = StopOutput(1, 0);

const RunCase kRunCases[] = {
    {"usage no argument", nullptr, Running, Running, 1, kExpectedUsage, {}, 1},
    {"usage help", "-help", Running, Running, 1, kExpectedUsage, {}, 1},
    {"usage question mark", "?", Running, Running, 1, kExpectedUsage, {}, 1},
    {"usage unknown word", "-i", Running, Running, 1, kExpectedUsage, {}, 1},

    {"start stopped guide", "-start", Stopped, Stopped, 1, kStartOk,
     {Req(kGuide, "open = H2"), Req(kGuide, "start = 1")}, 0},
    {"start running guide", "-START", Running, Stopped, 1, kStartFailed,
     {Req(kGuide, "open = H2"), Req(kGuide, "start = 0")}, 0},
    {"start missing guide", "-start", Missing, Stopped, 1, kStartFailed, {Req(kGuide, "open = NULL")}, 0},
    {"start without rights", "-start", Stopped, Stopped, 0, kStartFailed, {}, 0},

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

    {"uninstall running guide", "-u", Running, Running, 1, kUninstallOk,
     {Req(kGuide, "open = H2"), Req(kGuide, "stop = 1"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0"),
      Req(kGuide, "delete = 1")},
     0},
    {"uninstall stopped guide", "-U", Stopped, Running, 1, kUninstallOk,
     {Req(kGuide, "open = H2"), Req(kGuide, "stop = 0"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0"),
      Req(kGuide, "delete = 1")},
     0},
    {"uninstall guide refusing stop", "-u", RunningRefusesStop, Missing, 1, kUninstallOk,
     {Req(kGuide, "open = H2"), Req(kGuide, "stop = 0"), Req(kGuide, "open = H4"), Req(kGuide, "stop = 0"),
      Req(kGuide, "delete = 1")},
     0},
    {"uninstall missing guide", "-u", Missing, Running, 1, kUninstallFailed,
     {Req(kGuide, "open = NULL"), Req(kGuide, "open = NULL")}, 0},
    {"uninstall without rights", "-u", Running, Running, 0, kUninstallFailed, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, Runs, testing::ValuesIn(kRunCases), [](const testing::TestParamInfo<RunCase> &info) {
    std::string name;
    for (const char *p = info.param.label; *p; ++p) name += (*p == ' ') ? '_' : *p;
    return name;
});

// What the manager is left with, beyond what each run printed.
TEST(RunEffects, StartTouchesTheGuideAlone) {
    StandinReset();
    StandinAddService(GuideServiceName, 0, 1);
    StandinAddService(TavrelServiceName, 0, 1);
    CaptureStdout([] { RunAction(ActionStart); });
    EXPECT_TRUE(StandinServiceRunning(GuideServiceName));
    EXPECT_FALSE(StandinServiceRunning(TavrelServiceName));
    StandinReset();
}

TEST(RunEffects, UninstallRemovesTheGuideAndLeavesTavrelRunning) {
    StandinReset();
    StandinAddService(GuideServiceName, 1, 1);
    StandinAddService(TavrelServiceName, 1, 1);
    CaptureStdout([] { RunAction(ActionUninstall); });
    EXPECT_FALSE(StandinServiceExists(GuideServiceName));
    EXPECT_TRUE(StandinServiceRunning(TavrelServiceName));
    StandinReset();
}

TEST(RunEffects, UninstallMarksAGuideThatWillNotStopAndItStaysUntilItStops) {
    StandinReset();
    StandinAddService(GuideServiceName, 1, 0);
    CaptureStdout([] { RunAction(ActionUninstall); });
    EXPECT_TRUE(StandinServiceExists(GuideServiceName));
    EXPECT_TRUE(StandinServiceMarkedForDeletion(GuideServiceName));
    EXPECT_EQ(2, StandinStopControlsReceived(GuideServiceName));
    StandinReset();
}

// The manager sees exactly the requests each action needs, and no more:
// per service operation a connection, a service handle, the operation
// itself and two closes; the uninstall's own operation is a stop and a
// deletion.
TEST(RunEffects, EachActionMakesOnlyTheRequestsItNeeds) {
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
    StandinReset();
}

} // namespace
