// The real host on a test desktop, supervising the packaged sidecar through
// agent_sidecar.cjs (which copies the READY line to a file), and the sidecar's agent API
// that sends computer-use actions to it.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <optional>
#include <string>
#include <vector>

#include "base/durable_file.h"
#include "base/json.h"
#include "desktop_session.h"
#include "host_run.h"
#include "sidecar/relay_auth.h"
#include "wait_for.h"

namespace quibex::desktop {

class AgentHost {
 public:
  explicit AgentHost(const DesktopSession& session)
      : host_("quibex-cu-e2e", session.environment()) {
    host_.useDesktopSanitizerOptions();
    host_.useSidecar(AGENT_SIDECAR);
    host_.env()["QUIBEX_TEST_REAL_SIDECAR"] =
        std::string(QUIBEX_STAGED_RESOURCES) + "/relay/server-bundle.cjs";
    host_.env()["QUIBEX_TEST_READY_FILE"] = readyFile().string();
  }

  test::HostRun& host() { return host_; }
  const std::filesystem::path& root() const { return host_.root(); }

  /// Starts `quibex ARGS` and waits for its sidecar's READY.
  ::testing::AssertionResult start(std::vector<std::string> args) {
    std::filesystem::remove(readyFile());
    ready_.reset();
    if (!host_.start(std::move(args))) return ::testing::AssertionFailure() << host_.diagnostics();
    bool came = test::waitFor(
        [&] {
          auto text = readFile(readyFile());
          if (text)
            if (auto parsed = parseJson(*text)) ready_ = *parsed;
          return ready_.has_value() || host_.termination().has_value();
        },
        std::chrono::seconds(60));
    if (!came || !ready_)
      return ::testing::AssertionFailure() << "no READY\n" << host_.diagnostics();
    return ::testing::AssertionSuccess();
  }

  /// SIGTERM; success when the host ended on its own with status 0.
  ::testing::AssertionResult stop() {
    auto ended = host_.stop();
    if (ended && *ended == Termination{0, TerminationReason::exit})
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the host did not end cleanly\n" << host_.diagnostics();
  }

  /// The relay headers the host itself signs its agent calls with.
  httplib::Headers headers() const {
    return {{"x-relay-auth", RelayAuth::token((*ready_)["relaySessionSecret"].get<std::string>(),
                                              "native-shell", "")}};
  }
  int port() const { return (*ready_)["port"].get<int>(); }

  /// One action through the agent API: the result the host sent, or {"http": what went
  /// wrong} when no result came back.
  Json act(const std::string& action) {
    httplib::Client http("127.0.0.1", port());
    http.set_read_timeout(60, 0);
    auto response = http.Post("/api/agent/computer-use", headers(),
                              R"({"timeoutMs":45000,"action":)" + action + "}", "application/json");
    if (!response) return Json{{"http", "no response: " + httplib::to_string(response.error())}};
    auto parsed = parseJson(response->body);
    if (response->status != 200 || !parsed)
      return Json{{"http", std::to_string(response->status) + " " + response->body}};
    return *parsed;
  }

 private:
  std::filesystem::path readyFile() const { return host_.root() / "ready.json"; }

  test::HostRun host_;
  std::optional<Json> ready_;
};

}  // namespace quibex::desktop
