// Each operation against the stand-in, at each point where it can fail:
// the whole conversation with the manager, in order, and no handle left
// open behind it.
#include "service_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "standin_fixture.h"
#include "standin_scm/standin_scm.h"

namespace {

enum Operation { Start, Stop, Uninstall };
enum Setup { NoRights, NoService, ServiceStopped, ServiceRunning, RunningRefusesStop };

struct OperationCase {
    const char *label;
    Operation operation;
    Setup setup;
    int expected;
    std::vector<std::string> calls;
};

void PrintTo(const OperationCase &c, std::ostream *os) {
    *os << c.label;
}

const char kName[] = "Demo Service";

int Call(Operation operation) {
    switch (operation) {
    case Start:
        return StartNamedService(kName);
    case Stop:
        return StopNamedService(kName);
    case Uninstall:
        return UninstallNamedService(kName);
    }
    return -1;
}

class Operations : public StandinFixture<testing::TestWithParam<OperationCase>> {};

TEST_P(Operations, MakeTheseCallsAndCloseEveryHandle) {
    const OperationCase &c = GetParam();
    StandinSetManagerAccess(c.setup != NoRights);
    if (c.setup != NoService) StandinAddService(kName, c.setup >= ServiceRunning, c.setup != RunningRefusesStop);

    EXPECT_EQ(c.expected, Call(c.operation));
    EXPECT_EQ(c.calls, StandinCalls());
    EXPECT_TRUE(StandinOpenHandles().empty());
}

const std::string kOpenManager = "OpenSCManagerA(NULL, NULL, 0xF003F) = H1";
const std::string kRefused = "OpenSCManagerA(NULL, NULL, 0xF003F) = NULL";
const std::string kOpenService = "OpenServiceA(H1, \"Demo Service\", 0xF01FF) = H2";
const std::string kNoService = "OpenServiceA(H1, \"Demo Service\", 0xF01FF) = NULL";
const std::string kCloseService = "CloseServiceHandle(H2) = 1";
const std::string kCloseManager = "CloseServiceHandle(H1) = 1";

const OperationCase kOperationCases[] = {
    {"start refused manager", Start, NoRights, 0, {kRefused}},
    {"start missing service", Start, NoService, 0, {kOpenManager, kNoService, kCloseManager}},
    {"start running service", Start, ServiceRunning, 0,
     {kOpenManager, kOpenService, "StartServiceA(H2, 0, NULL) = 0", kCloseService, kCloseManager}},
    {"start stopped service", Start, ServiceStopped, 1,
     {kOpenManager, kOpenService, "StartServiceA(H2, 0, NULL) = 1", kCloseService, kCloseManager}},

    {"stop refused manager", Stop, NoRights, 0, {kRefused}},
    {"stop missing service", Stop, NoService, 0, {kOpenManager, kNoService, kCloseManager}},
    {"stop stopped service", Stop, ServiceStopped, 0,
     {kOpenManager, kOpenService, "ControlService(H2, 1) = 0", kCloseService, kCloseManager}},
    {"stop service refusing stop", Stop, RunningRefusesStop, 0,
     {kOpenManager, kOpenService, "ControlService(H2, 1) = 0", kCloseService, kCloseManager}},
    {"stop running service", Stop, ServiceRunning, 1,
     {kOpenManager, kOpenService, "ControlService(H2, 1) = 1", kCloseService, kCloseManager}},

    {"uninstall refused manager", Uninstall, NoRights, 0, {kRefused}},
    {"uninstall missing service", Uninstall, NoService, 0, {kOpenManager, kNoService, kCloseManager}},
    {"uninstall stopped service", Uninstall, ServiceStopped, 1,
     {kOpenManager, kOpenService, "ControlService(H2, 1) = 0", "DeleteService(H2) = 1", kCloseService,
      kCloseManager}},
    {"uninstall running service", Uninstall, ServiceRunning, 1,
     {kOpenManager, kOpenService, "ControlService(H2, 1) = 1", "DeleteService(H2) = 1", kCloseService,
      kCloseManager}},
    {"uninstall service refusing stop", Uninstall, RunningRefusesStop, 1,
     {kOpenManager, kOpenService, "ControlService(H2, 1) = 0", "DeleteService(H2) = 1", kCloseService,
      kCloseManager}},
};

INSTANTIATE_TEST_SUITE_P(Table, Operations, testing::ValuesIn(kOperationCases), CaseName<OperationCase>);

using OperationEffects = StandinFixture<>;

// A deletion is accepted once; the service stays marked until it stops.
TEST_F(OperationEffects, SecondUninstallOfAServiceThatWillNotStopFails) {
    StandinAddService(kName, 1, 0);
    EXPECT_EQ(1, UninstallNamedService(kName));
    EXPECT_EQ(0, UninstallNamedService(kName));
    EXPECT_TRUE(StandinServiceMarkedForDeletion(kName));
    EXPECT_TRUE(StandinOpenHandles().empty());
}

// No state survives a call: the same operation works again at once.
TEST_F(OperationEffects, RepeatInAnyOrder) {
    StandinAddService(kName, 0, 1);
    EXPECT_EQ(1, StartNamedService(kName));
    EXPECT_EQ(0, StartNamedService(kName));
    EXPECT_EQ(1, StopNamedService(kName));
    EXPECT_EQ(0, StopNamedService(kName));
    EXPECT_EQ(1, StartNamedService(kName));
    EXPECT_TRUE(StandinOpenHandles().empty());
}

} // namespace
