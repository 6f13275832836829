// The real host program driven through its standard input and output, with a loopback
// server as the sidecar: framing, concurrency, limits, and that standard output carries
// frames and nothing else.
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "test_support.h"

namespace quibex::extension {
namespace {

using test::FakeSidecar;
using test::frame;
using test::HostProcess;
using test::TempDir;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class HostProcessTest : public ::testing::Test {
 protected:
  HostProcess start() {
    return HostProcess({}, {{"HOME", dir_.path().string()},
                            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                            {"QUIBEX_EXTENSION_BASE_URL", sidecar_.baseUrl()}});
  }
  static std::string message(const Json& m) { return frame(m.dump()); }
  // Closes the input and checks that what is left on standard output is whole frames.
  static std::vector<std::string> finish(HostProcess& host, int expectedStatus) {
    int status = -1;
    std::string trailing = "not yet read";
    auto frames = host.finish(&status, &trailing);
    EXPECT_EQ(status, expectedStatus);
    EXPECT_EQ(trailing, "") << "bytes after the last whole frame";
    return frames;
  }

  TempDir dir_;
  FakeSidecar sidecar_;
};

TEST_F(HostProcessTest, FramesSplitAcrossWritesAndJoinedInOneWrite) {
  HostProcess host = start();
  std::string first = message({{"type", "first"}});
  std::string second = message({{"type", "second"}});
  std::string third = message({{"type", "third"}});
  // One byte at a time through the header and into the body.
  for (char c : first) host.write(std::string(1, c));
  EXPECT_EQ(host.readFrame(), R"({"error":"Unknown message type: first"})");
  // Two whole frames and the start of a third header in one write, the rest in another.
  host.write(second + second.substr(0, 0) + third + message({{"type", "fourth"}}).substr(0, 2));
  host.write(message({{"type", "fourth"}}).substr(2));
  std::set<std::string> replies;
  for (int i = 0; i < 3; ++i) replies.insert(host.readFrame().value_or("<missing>"));
  EXPECT_THAT(replies, UnorderedElementsAre(R"({"error":"Unknown message type: second"})",
                                            R"({"error":"Unknown message type: third"})",
                                            R"({"error":"Unknown message type: fourth"})"));
  EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
}

TEST_F(HostProcessTest, FramesWithoutAMessageObjectGetNoReply) {
  HostProcess host = start();
  host.write(frame("") + frame("[1,2]") + frame("not json") + frame("\"text\"") +
             message({{"type", "last"}}));
  auto frames = finish(host, 0);
  EXPECT_THAT(frames, ::testing::ElementsAre(R"({"error":"Unknown message type: last"})"));
  EXPECT_THAT(host.errorOutput(), HasSubstr("not a JSON object"));
}

TEST_F(HostProcessTest, OversizedFrameIsRefusedAndSkippedWithoutBeingHeld) {
  HostProcess host = start();
  const uint32_t length = 64u * 1024 * 1024 + 1;
  std::string header(4, '\0');
  std::memcpy(header.data(), &length, 4);
  host.write(header);
  EXPECT_EQ(host.readFrame(), R"({"error":"Message too large: 67108865 bytes"})");

  // Its bytes follow (the host must skip them, not read them as frames), then a message.
  std::string chunk(1024 * 1024, '{');
  for (uint32_t sent = 0; sent < length;) {
    uint32_t n = std::min<uint32_t>(chunk.size(), length - sent);
    host.write(chunk.substr(0, n));
    sent += n;
  }
  host.write(message({{"type", "after"}}));
  EXPECT_EQ(host.readFrame(), R"({"error":"Unknown message type: after"})");

  // The host's peak memory stayed far below the refused frame's size.
  std::ifstream status("/proc/" + std::to_string(host.pid()) + "/status");
  std::string line;
  long peakKb = -1;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) peakKb = std::stol(line.substr(6));
  ASSERT_GT(peakKb, 0);
  EXPECT_LT(peakKb, 48 * 1024) << "peak resident size in kB";
  EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
}

TEST_F(HostProcessTest, InputEndingInsideAFrame) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* firstReply;  // nullptr: nothing at all on standard output
  };
  uint32_t huge = 0xFFFFFFFFu;
  std::string hugeHeader(4, '\0');
  std::memcpy(hugeHeader.data(), &huge, 4);
  const Row rows[] = {
      {"inside the header", message({{"type", "x"}}).substr(0, 2), nullptr},
      {"inside the body", message({{"type", "x"}}).substr(0, 10), nullptr},
      {"inside a refused frame", hugeHeader + "abc",
       R"({"error":"Message too large: 4294967295 bytes"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HostProcess host = start();
    host.write(row.bytes);
    auto frames = finish(host, 1);
    if (row.firstReply) {
      EXPECT_THAT(frames, ::testing::ElementsAre(row.firstReply));
    } else {
      EXPECT_THAT(frames, ::testing::IsEmpty());
    }
    EXPECT_THAT(host.errorOutput(), HasSubstr("Input ended inside a message"));
  }
}

TEST_F(HostProcessTest, MessagesAreInFlightTogetherAndRepliesOutliveTheInput) {
  // The poll is answered only once the disconnect has reached the sidecar, so it can only
  // complete when both requests are in flight at the same time.
  sidecar_.respond([this](const FakeSidecar::Request& r) {
    if (r.target.find("/poll") != std::string::npos) {
      bool both = sidecar_.waitForRequest("/api/browser/b/disconnect", std::chrono::seconds(10));
      return FakeSidecar::Answer{200, both ? R"({"commands":["late"]})" : R"({"alone":true})"};
    }
    return FakeSidecar::Answer{200, R"({"bye":true})"};
  });
  HostProcess host = start();
  host.write(message({{"type", "POLL"}, {"browserId", "b"}}) +
             message({{"type", "DISCONNECT"}, {"browserId", "b"}}));
  // The browser closes its end at once; both replies still arrive, each whole.
  auto frames = finish(host, 0);
  EXPECT_THAT(frames, UnorderedElementsAre(R"({"bye":true})", R"({"commands":["late"]})"));
  EXPECT_THAT(host.errorOutput(), HasSubstr("Received native message: POLL"));
}

TEST_F(HostProcessTest, RepliesOverTheBrowserLimitAreReplaced) {
  // {"commands":[],"pad":"..."} sized to exactly the limit, and one byte more.
  const std::string shell = R"({"commands":[],"pad":""})";
  struct Row {
    size_t size;
    bool passes;
  };
  for (Row row : {Row{1024 * 1024, true}, Row{1024 * 1024 + 1, false}}) {
    SCOPED_TRACE(row.size);
    std::string body =
        R"({"commands":[],"pad":")" + std::string(row.size - shell.size(), 'p') + "\"}";
    ASSERT_EQ(body.size(), row.size);
    sidecar_.respondAlways(200, body);
    HostProcess host = start();
    host.write(message({{"type", "POLL"}, {"browserId", "b"}}));
    auto reply = host.readFrame();
    ASSERT_TRUE(reply.has_value());
    if (row.passes) {
      EXPECT_EQ(*reply, body);
    } else {
      EXPECT_EQ(*reply, R"({"error":"Reply too large: 1048577 bytes"})");
    }
    EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
  }
}

TEST_F(HostProcessTest, LogLinesNeverReachStandardOutput) {
  FakeSidecar unused;
  HostProcess host({}, {{"HOME", dir_.path().string()},
                        {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                        // Nothing listens on port 1: every request fails and is logged.
                        {"QUIBEX_EXTENSION_BASE_URL", "http://127.0.0.1:1"}});
  host.write(message({{"type", "REGISTER"}}) + message({{"type", "POLL"}, {"browserId", "b"}}));
  auto frames = finish(host, 0);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    auto reply = parseJson(f);
    ASSERT_TRUE(reply.has_value()) << f;
    EXPECT_TRUE(reply->contains("error")) << f;
  }
  EXPECT_THAT(host.errorOutput(), HasSubstr("HTTP request failed: "));
  // The identifier made for the failed registration was kept.
  std::ifstream stored(dir_.path() / "config" / "quibex" / "extension-defaults.json");
  std::string text((std::istreambuf_iterator<char>(stored)), {});
  EXPECT_THAT(text, HasSubstr("safari-native-"));
}

}  // namespace
}  // namespace quibex::extension
