// The server manager's activity over a sleep inhibitor: an "idle" lock per activity, given
// back at its end, and a failing inhibitor logged once per reason.
#include "platform/inhibitor_activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/virtual_main_loop.h"
#include "platform/sim/sim_shell_desktop.h"

namespace quibex {
namespace {

TEST(InhibitorActivity, HoldsAnIdleLockPerActivityAndLogsFailuresOnce) {
  VirtualMainLoop loop;
  RecordingLogger log;
  SimSleepInhibitor inhibitor(&loop);
  {
    InhibitorActivityAssertions activity(inhibitor, log, "Quibex");
    auto first = activity.begin("serving clients");
    loop.runUntilIdle();
    ASSERT_EQ(inhibitor.requests.size(), 1u);
    EXPECT_EQ(inhibitor.requests[0],
              (InhibitRequest{"idle", "Quibex", "serving clients", "block"}));
    EXPECT_EQ(inhibitor.held.size(), 1u);
    activity.end(first);
    activity.end(first);  // a second end is ignored
    EXPECT_TRUE(inhibitor.held.empty());
    EXPECT_EQ(inhibitor.released.size(), 1u);

    inhibitor.autoAnswer = InhibitOutcome(tl::unexpected(std::string("no system bus")));
    for (int i = 0; i < 3; ++i) activity.end(activity.begin("serving clients"));
    activity.begin("serving clients");
    activity.begin("serving clients");
    loop.runUntilIdle();
    EXPECT_THAT(log.systemLines,
                ::testing::ElementsAre("[ServerManager] Could not keep the system from idling: no "
                                       "system bus"));
    inhibitor.autoAnswer = InhibitOutcome{};
    activity.begin("serving clients");
    loop.runUntilIdle();
    EXPECT_EQ(inhibitor.held.size(), 1u);
  }
  EXPECT_TRUE(inhibitor.held.empty());  // the activities still open end with their owner
}

}  // namespace
}  // namespace quibex
