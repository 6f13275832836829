// "Copy Debug Log": the unified and raw texts, and the request over a simulated fetcher.
#include "shell/debug_log_export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "shell/shell_fixture.h"
#include "sidecar/relay_auth.h"

namespace quibex {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::fixedWallClock;
using ::testing::HasSubstr;
using testing::ShellHost;

// UTC instead of the machine's zone, so the expected texts are fixed.
std::string utcClock(std::int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[32];
  std::snprintf(out, sizeof out, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return out;
}

TEST(DebugLogExport, UnifiedText) {
  struct Row {
    const char* name;
    const char* body;
    std::optional<std::string> text;
  } rows[] = {
      {"everything",
       R"({"logs":[{"timestamp":1740830400123,"level":"warn","source":"relay","args":"slow ✓"},
                   {"timestamp":1740830401000.0,"level":"info","source":"agent","args":"ok"}],
           "totalCount":2,"sources":["agent","relay"]})",
       "=== Quibex Unified Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\nTotal entries: 2\n"
       "Sources: agent, relay\n\n12:00:00.123 [WARN] [relay] slow ✓\n12:00:01.000 [INFO] [agent] "
       "ok\n"},
      {"missing level, source, args and time", R"({"logs":[{}]})",
       "=== Quibex Unified Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\n\n00:00:00.000 [INFO] "
       "[] \n"},
      {"no logs at all", R"({"logs":[]})",
       "=== Quibex Unified Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\n\n"},
      {"sources that are not all texts are left out",
       R"({"logs":[],"sources":["a",1],"totalCount":"3"})",
       "=== Quibex Unified Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\n\n"},
      {"no logs member", R"({"error":"Unauthorized"})", std::nullopt},
      {"logs not objects", R"({"logs":["x"]})", std::nullopt},
      {"not JSON", "Unauthorized", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unifiedDebugLogText(row.body, fixedWallClock(), utcClock), row.text);
  }
}

TEST(DebugLogExport, RawTextHasTheTailsThatAreText) {
  testing::ScratchDir dir;
  EXPECT_EQ(rawDebugLogText(dir.path(), fixedWallClock()),
            "=== Quibex Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\n\n");
  std::ofstream(dir.path() / "app.log") << "[t] app line\n";
  std::ofstream(dir.path() / "relay.log") << "[t] relay line\n";
  EXPECT_EQ(rawDebugLogText(dir.path(), fixedWallClock()),
            "=== Quibex Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\n\n=== app.log ===\n[t] "
            "app line\n\n\n=== relay.log ===\n[t] relay line\n\n\n");
  std::ofstream(dir.path() / "relay.log") << "bad \xC3\x28 byte\n";
  EXPECT_EQ(rawDebugLogText(dir.path(), fixedWallClock()),
            "=== Quibex Debug Log ===\nTimestamp: 2025-03-01T12:00:00Z\n\n=== app.log ===\n[t] "
            "app line\n\n\n");
}

TEST(DebugLogExport, WithoutASecretTheRequestGoesUnsignedAndFallsBack) {
  ShellHost h;
  std::ofstream(h.logDir / "app.log") << "[t] hello\n";
  h.launch();
  h.debugLog->copyDebugLog();
  ASSERT_EQ(h.http.requests.size(), 1u);
  EXPECT_EQ(h.http.requests[0].url, "http://127.0.0.1:3847/api/debug-logs?limit=500");
  EXPECT_EQ(h.http.requests[0].timeout, std::chrono::seconds(60));
  EXPECT_TRUE(h.http.requests[0].headers.empty());
  EXPECT_THAT(h.log.systemLines,
              Contains("[AppDelegate] copyDebugLog: no relay session secret yet \u2014 the unified "
                       "log request will 401 and fall back to raw files"));
  h.http.respond("debug-logs?limit=500", FetchResponse{401, R"({"error":"Unauthorized"})"});
  h.loop.runUntilIdle();
  ASSERT_EQ(h.clipboard.texts().size(), 1u);
  EXPECT_THAT(h.clipboard.texts()[0], HasSubstr("=== Quibex Debug Log ===\n"));
  EXPECT_THAT(h.clipboard.texts()[0], HasSubstr("=== app.log ===\n[t] hello\n\n"));
}

TEST(DebugLogExport, WithTheSecretTheRequestIsSignedAndTheUnifiedLogCopied) {
  ShellHost h;
  h.launch();
  h.ready(40001, "abc123");
  h.http.pending.clear();  // the browser list asked at READY
  h.debugLog->copyDebugLog();
  const FetchRequest& request = h.http.requests.back();
  EXPECT_EQ(request.url, "http://127.0.0.1:40001/api/debug-logs?limit=500");
  EXPECT_THAT(request.headers,
              ElementsAre(std::pair<std::string, std::string>(
                  "x-relay-auth", RelayAuth::token("abc123", "native-shell", ""))));
  h.http.respond("debug-logs?limit=500", FetchResponse{200, R"({"logs":[{"level":"error"}]})"});
  h.loop.runUntilIdle();
  ASSERT_EQ(h.clipboard.texts().size(), 1u);
  EXPECT_THAT(h.clipboard.texts()[0], HasSubstr("=== Quibex Unified Debug Log ===\n"));
  EXPECT_THAT(h.clipboard.texts()[0], HasSubstr(" [ERROR] [] \n"));
  // The sidecar down: the raw text again.
  h.debugLog->copyDebugLog();
  h.http.respond("debug-logs?limit=500", tl::unexpected(FetchError{"Connection refused"}));
  h.loop.runUntilIdle();
  ASSERT_EQ(h.clipboard.texts().size(), 2u);
  EXPECT_THAT(h.clipboard.texts()[1], HasSubstr("=== Quibex Debug Log ===\n"));
}

}  // namespace
}  // namespace quibex
