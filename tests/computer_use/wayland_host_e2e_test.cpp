// Computer use end to end in a Wayland session: the real `quibex` in headless sway
// (desktop-session.sh --wayland) with the GTK test window as a native Wayland client,
// supervising the reference sidecar whose agent API sends the actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/base64.h"
#include "base/durable_file.h"
#include "desktop_session.h"
#include "sidecar/relay_auth.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string point(int x, int y) { return "[" + std::to_string(x) + "," + std::to_string(y) + "]"; }

// In a Wayland session the host drives the compositor, not XWayland: a native GTK window
// (which no X11 path can see or reach) is clicked through the host, and the screenshot is
// the compositor's, not a black XWayland frame.
TEST(ComputerUseE2E, InAWaylandSessionTheHostDrivesTheCompositor) {
  desktop::DesktopSession session(desktop::DesktopKind::wayland);
  ASSERT_TRUE(session.ok()) << session.failure;
  ASSERT_TRUE(session.startTestApp());
  const fs::path root = session.root();
  for (const char* d : {"data", "config", "state", "cache", "logs", "relay"})
    fs::create_directories(root / d);
  Environment env = session.environment();
  env["XDG_DATA_HOME"] = (root / "data").string();
  env["XDG_STATE_HOME"] = (root / "state").string();
  env["QUIBEX_LOG_DIR"] = (root / "logs").string();
  env["QUIBEX_DATA_DIR"] = (root / "relay").string();
  env["QUIBEX_RESOURCES_DIR"] = QUIBEX_STAGED_RESOURCES;
  env["QUIBEX_NODE_PATH"] = NODE_EXECUTABLE;
  env["QUIBEX_RELAY_PORT"] = "0";
  env["QUIBEX_RELAY_HTTPS_PORT"] = "0";
  env["QUIBEX_SIDECAR_POLL_INTERVAL_MS"] = "0";
  env["QUIBEX_SERVER_BUNDLE"] = AGENT_SIDECAR;
  env["QUIBEX_TEST_REAL_SIDECAR"] =
      std::string(QUIBEX_STAGED_RESOURCES) + "/relay/server-bundle.cjs";
  env["QUIBEX_TEST_READY_FILE"] = (root / "ready.json").string();
  env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0";
  env["LSAN_OPTIONS"] = "suppressions=" + std::string(QUIBEX_LSAN_SUPPRESSIONS);

  LinuxProcessLauncher launcher;
  LaunchOptions options;
  options.executable = QUIBEX_BINARY;
  options.environment = env;
  auto launched = launcher.launch(std::move(options));
  ASSERT_TRUE(launched) << launched.error().description;
  std::shared_ptr<ChildProcess> host = *launched;
  std::optional<Json> ready;
  ASSERT_TRUE(desktop::waitUntil(
      [&] {
        auto text = readFile(root / "ready.json");
        if (!text) return false;
        auto parsed = parseJson(*text);
        if (parsed) ready = *parsed;
        return parsed.has_value();
      },
      60s));
  auto act = [&](const std::string& action) -> Json {
    const std::string token =
        RelayAuth::token((*ready)["relaySessionSecret"].get<std::string>(), "native-shell", "");
    httplib::Client http("127.0.0.1", (*ready)["port"].get<int>());
    http.set_read_timeout(60, 0);
    auto response = http.Post("/api/agent/computer-use", {{"x-relay-auth", token}},
                              R"({"timeoutMs":45000,"action":)" + action + "}", "application/json");
    if (!response) return Json{{"http", "no response"}};
    auto parsed = parseJson(response->body);
    if (response->status != 200 || !parsed)
      return Json{{"http", std::to_string(response->status) + " " + response->body}};
    return *parsed;
  };

  // The GTK window fills the output (it is the only window), so its parts are on the screen
  // where it reports them.
  const desktop::Rect button = session.part("button");
  Json click = act(R"({"action":"left_click","coordinate":)" +
                   point(button.centreX(), button.centreY()) + "}");
  EXPECT_EQ(click.value("output", "<none>"), "ok") << click.dump();
  EXPECT_TRUE(session.waitForEvent("clicked")) << session.allLines();

  Json shot = act(R"({"action":"screenshot"})");
  ASSERT_FALSE(shot.contains("error")) << shot.dump();
  auto png = base64Decode(shot.value("base64Image", ""));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_GT(shot.value("width", 0), 0);
  EXPECT_THAT(readFile(root / "logs/app.log").value_or(""),
              HasSubstr("[ComputerUse] Wayland session: screen capture yes, pointer yes, "
                        "keyboard yes, input watch yes"));

  host->sendSignal(ProcessSignal::terminate);
  EXPECT_TRUE(desktop::waitUntil([&] { return !host->isRunning(); }, 30s));
}

}  // namespace
}  // namespace quibex
