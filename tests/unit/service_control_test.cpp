// Each operation against the stand-in, at each point where it can fail:
// the whole conversation with the manager, in order, what the service is
// left as, and no handle left open behind it.
#include "service_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calls.h"
#include "case_name.h"
#include "standin_fixture.h"
#include "standin_scm/standin_scm.h"

namespace {

enum Operation { OperationStart, OperationStop, OperationUninstall };

struct OperationCase {
    const char *label;
    Operation operation;
    StandinCaller caller;
    StandinState before;
    int expected;
    Calls calls;
    StandinState after;
};

STEWMGR_CASE_PRINTED_BY_LABEL(OperationCase)

const char kName[] = "Demo Service";

int Call(Operation operation) {
    switch (operation) {
    case OperationStart:
        return StartNamedService(kName);
    case OperationStop:
        return StopNamedService(kName);
    case OperationUninstall:
        return UninstallNamedService(kName);
    }
    return -1;
}

class Operations : public StandinFixture<testing::TestWithParam<OperationCase>> {};

// Makes these calls, then closes every handle.
TEST_P(Operations, CallsThenCloseAll) {
    const OperationCase &c = GetParam();
    StandinSetCaller(c.caller);
    StandinInstall(kName, c.before);

    EXPECT_EQ(c.expected, Call(c.operation));
    EXPECT_EQ(c.calls, StandinCalls());
    EXPECT_EQ(c.after, StandinStateOf(kName));
    EXPECT_EQ(0, StandinOpenHandleCount());
}

// clang-format off
const OperationCase kOperationCases[] = {
    {"start refused manager", OperationStart, StandinWithoutRights, StandinStopped, 0, ManagerRefused(), StandinStopped},
    {"start missing service", OperationStart, StandinAdministrator, StandinMissing, 0, NoSuchService(kName), StandinMissing},
    {"start running service", OperationStart, StandinAdministrator, StandinRunning, 0,
     OnService(kName, {Start(kName, 0)}), StandinRunning},
    {"start stopped service", OperationStart, StandinAdministrator, StandinStopped, 1,
     OnService(kName, {Start(kName, 1)}), StandinRunning},

    {"stop refused manager", OperationStop, StandinWithoutRights, StandinRunning, 0, ManagerRefused(), StandinRunning},
    {"stop missing service", OperationStop, StandinAdministrator, StandinMissing, 0, NoSuchService(kName), StandinMissing},
    {"stop stopped service", OperationStop, StandinAdministrator, StandinStopped, 0,
     OnService(kName, {Stop(kName, 0)}), StandinStopped},
    {"stop service refusing stop", OperationStop, StandinAdministrator, StandinRunningRefusesStop, 0,
     OnService(kName, {Stop(kName, 0)}), StandinRunningRefusesStop},
    {"stop running service", OperationStop, StandinAdministrator, StandinRunning, 1,
     OnService(kName, {Stop(kName, 1)}), StandinStopped},

    {"uninstall refused manager", OperationUninstall, StandinWithoutRights, StandinRunning, 0, ManagerRefused(), StandinRunning},
    {"uninstall missing service", OperationUninstall, StandinAdministrator, StandinMissing, 0, NoSuchService(kName),
     StandinMissing},
    {"uninstall stopped service", OperationUninstall, StandinAdministrator, StandinStopped, 1,
     OnService(kName, {Stop(kName, 0), Delete(kName, 1)}), StandinMissing},
    {"uninstall running service", OperationUninstall, StandinAdministrator, StandinRunning, 1,
     OnService(kName, {Stop(kName, 1), Delete(kName, 1)}), StandinMissing},
    {"uninstall service refusing stop", OperationUninstall, StandinAdministrator, StandinRunningRefusesStop, 1,
     OnService(kName, {Stop(kName, 0), Delete(kName, 1)}), StandinMarkedForDeletion},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(, Operations, testing::ValuesIn(kOperationCases), CaseName<OperationCase>);

using OperationEffects = StandinFixture<>;

// A deletion is accepted once; the service stays marked until it stops.
TEST_F(OperationEffects, SecondUninstallOfUnstoppableFails) {
    StandinInstall(kName, StandinRunningRefusesStop);
    EXPECT_EQ(1, UninstallNamedService(kName));
    EXPECT_EQ(0, UninstallNamedService(kName));
    EXPECT_EQ(StandinMarkedForDeletion, StandinStateOf(kName));
    EXPECT_EQ(0, StandinOpenHandleCount());
}

// No state survives a call: the same operation works again at once.
TEST_F(OperationEffects, RepeatInAnyOrder) {
    StandinInstall(kName, StandinStopped);
    EXPECT_EQ(1, StartNamedService(kName));
    EXPECT_EQ(0, StartNamedService(kName));
    EXPECT_EQ(1, StopNamedService(kName));
    EXPECT_EQ(0, StopNamedService(kName));
    EXPECT_EQ(1, StartNamedService(kName));
    EXPECT_EQ(0, StandinOpenHandleCount());
}

} // namespace
