// Computer use end to end: the real `quibex` on a private X desktop with the GTK test window,
// supervising the reference sidecar; every action type goes in through the sidecar's agent
// API and must come back as exactly one result. `quibex --headless` on the same desktop
// leaves the display alone and answers every action with the reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "agent_host.h"
#include "base/base64.h"
#include "base/durable_file.h"
#include "panel/sidepanel_state.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::string point(int x, int y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; }

TEST(ComputerUseE2E, EveryActionTypeGetsExactlyOneResultThroughTheHost) {
  desktop::DesktopSession session;
  ASSERT_TRUE(session.ok()) << session.failure;
  ASSERT_TRUE(session.startTestApp());
  desktop::AgentHost agent(session);
  const fs::path root = agent.root();
  auto act = [&](const std::string& action) { return agent.act(action); };

  // Headless: no display is touched, every action says why.
  ASSERT_TRUE(agent.start({"--headless"}));
  for (const char* action : {R"({"action":"screenshot"})", R"({"action":"key","text":"a"})"}) {
    SCOPED_TRACE(action);
    Json result = act(action);
    EXPECT_EQ(result.value("error", "<none>"),
              "display unavailable: the host runs headless (--headless)")
        << result.dump();
    EXPECT_FALSE(result.contains("base64Image"));
  }
  ASSERT_TRUE(agent.stop());
  EXPECT_THAT(readFile(root / "logs/app.log").value_or(""),
              Not(HasSubstr("[ComputerUse] Desktop ready")));

  // The full host shows its side panel: floating in the lower right corner, away from the
  // test's window, and not pushing it aside (its parts' places were read above).
  SidepanelState panelState;
  panelState.mode = SidepanelMode::floating;
  panelState.floatingFrame = {880, 0, 400, 400};
  panelState.pushEnabled = false;
  panelState.alwaysOnTop = false;
  ASSERT_TRUE(
      writeFileDurably(root / "relay" / std::string(kSidepanelStateFileName), panelState.encode()));
  ASSERT_TRUE(agent.start({}));
  httplib::Client http("127.0.0.1", agent.port());
  const httplib::Headers headers = agent.headers();

  const desktop::Rect button = session.part("button"), pad = session.part("pad"),
                      entry = session.part("entry");
  const std::string padAt = point(pad.centreX(), pad.centreY());
  struct Row {
    std::string action;
    std::string expectOutput;  // empty: an error is expected, starting with expectError
    std::string expectError = "";
  };
  const std::vector<Row> rows = {
      {R"({"action":"cursor_position"})", "(640,400)"},
      {R"({"action":"mouse_move","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"cursor_position"})",
       "(" + std::to_string(pad.centreX()) + "," + std::to_string(pad.centreY()) + ")"},
      {R"({"action":"left_click","coordinate":)" + point(button.centreX(), button.centreY()) + "}",
       "ok"},
      {R"({"action":"left_click","coordinate":)" + point(entry.centreX(), entry.centreY()) + "}",
       "ok"},
      {R"({"action":"type","text":"Grüße"})", "ok"},
      {R"({"action":"key","text":"ctrl+a"})", "ok"},
      {R"({"action":"hold_key","text":"shift","duration":0.2})", "",
       "backend error: unrecognized key combo: shift"},
      {R"({"action":"hold_key","text":"shift+b","duration":0.2})", "ok"},
      {R"({"action":"right_click","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"key","text":"escape"})", "ok"},
      {R"({"action":"middle_click","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"double_click","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"triple_click","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"left_click_drag","start_coordinate":)" + point(pad.x + 10, pad.y + 10) +
           R"(,"coordinate":)" + padAt + "}",
       "ok"},
      {R"({"action":"left_mouse_down","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"left_mouse_up","coordinate":)" + padAt + "}", "ok"},
      {R"({"action":"scroll","coordinate":)" + padAt +
           R"(,"scroll_direction":"up","scroll_amount":3})",
       "ok"},
      {R"({"action":"wait","duration":0.1})", "ok"},
      {R"({"action":"zoom","region":[0,0,10,10]})", "",
       "action not supported on this backend: zoom"},
      {R"({"action":"left_click","coordinate":[5000,1]})", "",
       "coordinates (5000, 1) are outside display bounds (1280x800)"},
      {R"({"action":"scroll","coordinate":[1,1],"scroll_direction":"sideways","scroll_amount":1})",
       "", "failed to decode computer-use action: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.action);
    Json result = act(row.action);
    ASSERT_FALSE(result.contains("http")) << result.dump() << agent.host().diagnostics();
    if (!row.expectOutput.empty()) {
      EXPECT_EQ(result.value("output", "<none>"), row.expectOutput) << result.dump();
      EXPECT_FALSE(result.contains("error"));
    } else {
      EXPECT_THAT(result.value("error", "<none>"), StartsWith(row.expectError));
      EXPECT_FALSE(result.contains("output"));
    }
  }
  Json shot = act(R"({"action":"screenshot"})");
  EXPECT_EQ(shot.value("width", 0), 1280);
  EXPECT_EQ(shot.value("height", 0), 800);
  EXPECT_FALSE(shot.contains("output"));
  auto png = base64Decode(shot.value("base64Image", ""));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_TRUE(session.waitForEvent("clicked"));
  EXPECT_TRUE(session.waitForLine(
      [](const Json& j) { return j.value("text", "").find("Grüße") != std::string::npos; }));

  // One result per action, none left waiting, none unknown to the sidecar.
  auto state = http.Get("/api/agent/state", headers);
  ASSERT_TRUE(state);
  auto parsed = parseJson(state->body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["pendingComputerUse"], 0);
  EXPECT_EQ((*parsed)["commandCounts"].value("COMPUTER_USE_RESULT", 0),
            static_cast<int>(rows.size()) + 1);
  std::string relayLog = readFile(root / "logs/relay.log").value_or("");
  EXPECT_EQ(relayLog.find("unknown or finished request"), std::string::npos);
  EXPECT_THAT(readFile(root / "logs/app.log").value_or(""),
              HasSubstr("[ComputerUse] Desktop ready (1280x800)"));

  EXPECT_TRUE(agent.stop());
}

}  // namespace
}  // namespace quibex
