// Computer use end to end in a Wayland session: the real `quibex` in headless sway
// (desktop-session.sh --wayland) with the GTK test window as a native Wayland client,
// supervising the reference sidecar whose agent API sends the actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent_host.h"
#include "base/base64.h"

namespace quibex {
namespace {

using ::testing::HasSubstr;

std::string point(int x, int y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; }

// In a Wayland session the host drives the compositor, not XWayland: a native GTK window
// (which no X11 path can see or reach) is clicked through the host, and the screenshot is
// the compositor's, not a black XWayland frame.
TEST(ComputerUseE2E, InAWaylandSessionTheHostDrivesTheCompositor) {
  desktop::DesktopSession session(desktop::DesktopKind::wayland);
  ASSERT_TRUE(session.ok()) << session.failure;
  ASSERT_TRUE(session.startTestApp());
  desktop::AgentHost agent(session);
  ASSERT_TRUE(agent.start({}));
  auto act = [&](const std::string& action) { return agent.act(action); };

  // The GTK window fills the output (it is the only window), so its parts are on the screen
  // where it reports them.
  const desktop::Rect button = session.part("button");
  Json click = act(R"({"action":"left_click","coordinate":)" +
                   point(button.centreX(), button.centreY()) + "}");
  ASSERT_EQ(click.value("output", "<none>"), "ok") << click.dump() << agent.host().diagnostics();
  EXPECT_TRUE(session.waitForEvent("clicked")) << session.allLines();

  Json shot = act(R"({"action":"screenshot"})");
  ASSERT_FALSE(shot.contains("error") || shot.contains("http"))
      << shot.dump() << agent.host().diagnostics();
  auto png = base64Decode(shot.value("base64Image", ""));
  ASSERT_TRUE(png && png->size() > 8);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_GT(shot.value("width", 0), 0);
  EXPECT_THAT(agent.host().appLog(),
              HasSubstr("[ComputerUse] Wayland session: screen capture yes, pointer yes, "
                        "keyboard yes, input watch yes"));

  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace quibex
