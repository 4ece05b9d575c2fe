// Tests against the stand-in service manager: each starts with an empty
// database and full access, and leaves nothing behind.
//   class Runs : public StandinFixture<testing::TestWithParam<RunCase>> {};
//   using RunEffects = StandinFixture<>;
#ifndef STEWMGR_STANDIN_FIXTURE_H
#define STEWMGR_STANDIN_FIXTURE_H

#include <gtest/gtest.h>

#include "standin_scm/standin_scm.h"

template <typename Base = testing::Test> class StandinFixture : public Base {
protected:
    void SetUp() override { StandinReset(); }
    void TearDown() override { StandinReset(); }
};

#endif
