// The real host program driven through its standard input and output, with a loopback
// server as the sidecar: framing, concurrency, limits, and that standard output carries
// frames and nothing else.
#include <condition_variable>
#include <fstream>
#include <mutex>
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

// Browsers write JSON that a strict reader refuses: half a surrogate pair (a title cut
// inside an emoji), and from other writers numbers past a double's range or bytes that are
// not UTF-8. Each message still gets exactly one reply, with its id.
TEST_F(HostProcessTest, MessagesAStrictReaderRefusesAreAnsweredWithTheirIds) {
  sidecar_.respondAlways(200, R"({"ok":true})");
  struct Row {
    const char* name;
    std::string payload;
    std::string reply;
    const char* eventBody;  // what the sidecar got, or nullptr when nothing was sent
  };
  auto at = [](const std::string& payload, const std::string& what) {
    return std::to_string(payload.find(what));
  };
  const std::string number = R"({"type":"EVENT","browserId":"b","event":{"n":1e400},)"
                             R"("_nativeMessageId":3})";
  const std::string bigInteger = R"({"type":"EVENT","browserId":"b","event":{"n":-1)" +
                                 std::string(400, '0') + R"(},"_nativeMessageId":"i"})";
  const std::string bytes =
      "{\"type\":\"EVENT\",\"browserId\":\"b\",\"event\":{\"t\":\"a\xff\"},"
      "\"_nativeMessageId\":[4]}";
  const Row rows[] = {
      {"lone high surrogate at the end of a string",
       R"({"type":"EVENT","browserId":"b","event":{"title":"Cut \ud83d"},"_nativeMessageId":1})",
       R"({"_nativeMessageId":1,"ok":true})", "{\"title\":\"Cut \xEF\xBF\xBD\"}"},
      {"lone low surrogate, and a whole pair kept",
       R"({"type":"X\udc00\ud83d\ude00\ud83d","_nativeMessageId":"two"})",
       "{\"_nativeMessageId\":\"two\",\"error\":\"Unknown message type: "
       "X\xEF\xBF\xBD\xF0\x9F\x98\x80\xEF\xBF\xBD\"}",
       nullptr},
      {"number out of range", number,
       R"({"_nativeMessageId":3,"error":"Invalid message: number out of range at byte )" +
           at(number, "1e400") + R"(: 1e400"})",
       nullptr},
      {"integer out of range", bigInteger,
       R"({"_nativeMessageId":"i","error":"Invalid message: number out of range at byte )" +
           at(bigInteger, "-1000") + ": -1" + std::string(38, '0') + R"(..."})",
       nullptr},
      {"invalid UTF-8", bytes,
       R"({"_nativeMessageId":[4],"error":"Invalid message: invalid UTF-8 at byte )" +
           at(bytes, "\xff") + R"("})",
       nullptr},
  };
  HostProcess host = start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t before = sidecar_.requests().size();
    host.write(frame(row.payload));
    EXPECT_EQ(host.readFrame().value_or("<no reply>"), row.reply);
    auto requests = sidecar_.requests();
    if (row.eventBody) {
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().body, row.eventBody);
    } else {
      EXPECT_EQ(requests.size(), before) << "nothing the browser did not send is acted on";
    }
  }
  EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
  EXPECT_THAT(host.errorOutput(), HasSubstr("Invalid message: invalid UTF-8"));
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

// A gate a fake sidecar holds a request at until the test opens it (or ten seconds pass).
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// An EVENT message whose body is {"a":[[...]]} with the whole message `depth` levels deep.
std::string deepEvent(std::size_t depth, const std::string& idMember = "") {
  std::size_t arrays = depth - 2;  // the message and its event object are two levels
  return R"({"type":"EVENT","browserId":"b",)" + idMember + R"("event":{"a":)" +
         std::string(arrays, '[') + std::string(arrays, ']') + "}}";
}

const std::string kTooDeep =
    R"("error":"Failed to serialize body: nesting deeper than 512 levels")";

TEST_F(HostProcessTest, DeepMessagesAreRefusedWhileAPollInFlightStillGetsItsReply) {
  Gate pollMayAnswer;
  sidecar_.respond([&](const FakeSidecar::Request& r) {
    if (r.target.find("/poll") != std::string::npos) {
      bool released = pollMayAnswer.wait();
      return FakeSidecar::Answer{200, released ? R"({"commands":["held"]})" : R"({"gate":0})"};
    }
    return FakeSidecar::Answer{200, R"({"ok":true})"};
  });
  HostProcess host = start();
  host.write(message({{"type", "POLL"}, {"browserId", "b"}, {"_nativeMessageId", "poll"}}));
  ASSERT_TRUE(sidecar_.waitForRequest("/api/browser/b/poll", std::chrono::seconds(10)));

  struct Row {
    const char* label;
    std::string payload;
    std::optional<std::string> reply;  // nullopt: no reply at all
  };
  const Row rows[] = {
      {"at the limit, forwarded", deepEvent(512, R"("_nativeMessageId":1,)"),
       R"({"_nativeMessageId":1,"ok":true})"},
      {"one level too deep", deepEvent(513, R"("_nativeMessageId":2,)"),
       R"({"_nativeMessageId":2,)" + kTooDeep + "}"},
      {"seventy thousand levels", deepEvent(70'000, R"("_nativeMessageId":"x",)"),
       R"({"_nativeMessageId":"x",)" + kTooDeep + "}"},
      {"the id itself too deep",
       deepEvent(3, R"("_nativeMessageId":)" + std::string(600, '[') + std::string(600, ']') + ","),
       "{" + kTooDeep + "}"},
      {"an array, not a message", std::string(70'000, '[') + std::string(70'000, ']'),
       std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    host.write(frame(row.payload));
    if (row.reply) {
      EXPECT_EQ(host.readFrame(), *row.reply);
    } else {
      // The next reply is a later message's.
      host.write(message({{"type", "marker"}}));
      EXPECT_EQ(host.readFrame(), R"({"error":"Unknown message type: marker"})");
    }
  }
  // Only the message at the limit reached the sidecar, with its body whole.
  auto events = sidecar_.requests();
  std::erase_if(events, [](const auto& r) { return r.target.find("/event") == std::string::npos; });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].body, R"({"a":)" + std::string(510, '[') + std::string(510, ']') + "}");

  pollMayAnswer.open();
  EXPECT_EQ(host.readFrame(), R"({"_nativeMessageId":"poll","commands":["held"]})");
  EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
}

TEST_F(HostProcessTest, EachReplyCarriesItsMessagesIdAndIsOtherwiseUnchanged) {
  sidecar_.respond([](const FakeSidecar::Request& r) {
    if (r.target.rfind("/api/browser/gone/", 0) == 0) return FakeSidecar::Answer{404, "{}"};
    if (r.target.rfind("/api/browser/broken/", 0) == 0)
      return FakeSidecar::Answer{500, "oops", "text/plain"};
    if (r.target.rfind("/api/browser/big/", 0) == 0)
      return FakeSidecar::Answer{200, R"({"pad":")" + std::string(1100 * 1000, 'p') + "\"}"};
    // The sidecar's own member of that name is not the message's.
    return FakeSidecar::Answer{200, R"({"_nativeMessageId":"sidecar's","commands":[]})"};
  });
  const Json messages[] = {
      {{"type", "POLL"}, {"browserId", "b"}},
      {{"type", "POLL"}, {"browserId", "gone"}},
      {{"type", "GET_STATUS"}, {"browserId", "gone"}},
      {{"type", "EVENT"}, {"browserId", "broken"}},
      {{"type", "REGISTER"}},
      {{"type", "POLL"}},
      {{"type", "RESPONSE"}, {"browserId", "b"}},
      {{"type", "poll"}},
      {{"browserId", "b"}},
  };
  const Json ids[] = {1,       -2.5, "text",        "ünï 🙂",
                      nullptr, true, Json::array(), Json{{"tab", 3}, {"seq", {1, 2}}}};
  HostProcess host = start();
  for (const Json& m : messages) {
    SCOPED_TRACE(m.dump());
    host.write(message(m));
    auto plain = parseJson(host.readFrame().value_or("no reply"));
    ASSERT_TRUE(plain && plain->is_object());
    for (const Json& id : ids) {
      SCOPED_TRACE(id.dump());
      Json withId = m;
      withId["_nativeMessageId"] = id;
      host.write(message(withId));
      auto reply = parseJson(host.readFrame().value_or("no reply"));
      ASSERT_TRUE(reply && reply->is_object());
      EXPECT_EQ(reply->value("_nativeMessageId", Json("<missing>")), id);
      // Apart from the id, the same reply as without it (the stored browser id aside,
      // which REGISTER makes once).
      Json rest = *reply;
      rest.erase("_nativeMessageId");
      Json expected = *plain;
      expected.erase("_nativeMessageId");
      EXPECT_EQ(rest, expected);
    }
  }
  // A reply replaced for its size keeps the id.
  host.write(message({{"type", "POLL"}, {"browserId", "big"}, {"_nativeMessageId", "big"}}));
  EXPECT_THAT(host.readFrame().value_or("no reply"),
              ::testing::StartsWith(R"({"_nativeMessageId":"big","error":"Reply too large: )"));
  EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
}

TEST_F(HostProcessTest, RepliesLeavingOutOfOrderArePairedByTheirIds) {
  // The sidecar answers the poll only after the event's reply reached the browser.
  Gate pollMayAnswer;
  sidecar_.respond([&](const FakeSidecar::Request& r) {
    if (r.target.find("/poll") != std::string::npos) {
      pollMayAnswer.wait();
      return FakeSidecar::Answer{200, R"({"commands":["late"]})"};
    }
    return FakeSidecar::Answer{200, R"({"accepted":true})"};
  });
  HostProcess host = start();
  host.write(message({{"type", "POLL"}, {"browserId", "b"}, {"_nativeMessageId", 41}}) +
             message({{"type", "EVENT"}, {"browserId", "b"}, {"_nativeMessageId", 42}}) +
             message({{"type", "EVENT"}, {"browserId", "b"}}));
  std::set<std::string> early;
  for (int i = 0; i < 2; ++i) early.insert(host.readFrame().value_or("<missing>"));
  EXPECT_THAT(early, UnorderedElementsAre(R"({"_nativeMessageId":42,"accepted":true})",
                                          R"({"accepted":true})"));
  pollMayAnswer.open();
  EXPECT_EQ(host.readFrame(), R"({"_nativeMessageId":41,"commands":["late"]})");
  EXPECT_THAT(finish(host, 0), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quibex::extension
