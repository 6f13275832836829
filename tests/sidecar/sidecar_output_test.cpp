#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/virtual_main_loop.h"
#include "sidecar/sidecar_output.h"

namespace quibex {
namespace {

class SidecarOutputTest : public ::testing::Test {
 protected:
  std::unique_ptr<SidecarOutput> make() {
    return std::make_unique<SidecarOutput>(
        loop, logger, ConfiguredPorts{3847, 3848},
        [this](ServerEvent e) { delivered.push_back(describeEvent(e).dump()); });
  }
  VirtualMainLoop loop;
  RecordingLogger logger;
  std::vector<std::string> delivered;
};

const std::string kMixed =
    "server starting\n"
    "{\"type\":\"READY\",\"port\":5000,\"httpsPort\":5001}\n"
    "[\"an\",\"array\"]\r\n"
    "{\"type\":\"NOTIFY_USER\",\"title\":\"Hi\",\"body\":\"caf\xC3\xA9\"}\n"
    "  {\"type\":7}\n"
    "{\"type\":\"ERROR\"}\n";

const std::vector<std::string> kEvents = {
    R"({"event":"ready","port":5000,"httpsPort":5001})",
    "{\"event\":\"notifyUser\",\"title\":\"Hi\",\"body\":\"caf\xC3\xA9\"}",
    R"({"event":"error","message":"Unknown error"})",
};
const std::vector<std::string> kRelay = {"server starting", "[\"an\",\"array\"]", "{\"type\":7}"};

TEST_F(SidecarOutputTest, EventsReachTheLoopInLineOrderOtherLinesTheRelayLog) {
  for (std::size_t cut = 0; cut <= kMixed.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    delivered.clear();
    logger.relayLines.clear();
    auto output = make();
    output->handleServerOutput(std::string_view(kMixed).substr(0, cut));
    output->handleServerOutput(std::string_view(kMixed).substr(cut));
    // Nothing is delivered on the reader's thread; it takes a loop turn.
    ASSERT_TRUE(delivered.empty());
    loop.runUntilIdle();
    ASSERT_EQ(delivered, kEvents);
    ASSERT_EQ(logger.relayLines, kRelay);
  }
  EXPECT_TRUE(logger.appLines.empty());
  EXPECT_TRUE(logger.systemLines.empty());
}

// Relay lines reach the logger in their order and with their bytes however the stream is
// cut into chunks, including lines completed from an earlier chunk and lines whose broken
// bytes were repaired (neither lies in the chunk itself).
TEST_F(SidecarOutputTest, RelayLinesKeepTheirOrderAndBytesAcrossChunksAndRepairs) {
  const std::string stream =
      "plain one\n"
      "bad \xFF one\n"
      "{\"type\":\"ERROR\",\"error\":\"x\"}\n"
      "bad \xFE\xC3 two\n"
      "  spaced  \n"
      "bad \xED\xA0\x80 three\n"
      "last \xE2\x82\xAC\n";
  const std::string R = "\xEF\xBF\xBD";
  const std::vector<std::string> relay = {
      "plain one", "bad " + R + " one",           "bad " + R + R + " two",
      "spaced",    "bad " + R + R + R + " three", "last \xE2\x82\xAC"};
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); b += 7) {
      SCOPED_TRACE("chunks end at " + std::to_string(a) + " and " + std::to_string(b));
      logger.relayLines.clear();
      delivered.clear();
      auto output = make();
      output->handleServerOutput(std::string_view(stream).substr(0, a));
      output->handleServerOutput(std::string_view(stream).substr(a, b - a));
      output->handleServerOutput(std::string_view(stream).substr(b));
      loop.runUntilIdle();
      ASSERT_EQ(logger.relayLines, relay);
      ASSERT_EQ(delivered.size(), 1u);
    }
  }
}

TEST_F(SidecarOutputTest, StandardErrorOnlyEverReachesTheRelayLog) {
  auto output = make();
  output->handleServerError("{\"type\":\"READY\"}\nwarn: x\n{\"type\":\"STO");
  output->handleServerError("PPED\"}\n");
  loop.runUntilIdle();
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(logger.relayLines, (std::vector<std::string>{"{\"type\":\"READY\"}", "warn: x",
                                                         "{\"type\":\"STOPPED\"}"}));
}

TEST_F(SidecarOutputTest, EventsForAGoneOwnerAreDropped) {
  auto output = make();
  output->handleServerOutput("{\"type\":\"STOPPED\"}\n");
  output.reset();
  EXPECT_EQ(loop.runUntilIdle(), 1u);  // the task runs and does nothing
  EXPECT_TRUE(delivered.empty());
}

TEST_F(SidecarOutputTest, AHandlerThatDestroysTheOwnerEndsTheDelivery) {
  std::unique_ptr<SidecarOutput> output;
  output = std::make_unique<SidecarOutput>(loop, logger, ConfiguredPorts{3847, 3848},
                                           [&](ServerEvent e) {
                                             delivered.push_back(describeEvent(e).dump());
                                             output.reset();
                                           });
  // Both events come from one chunk and so travel to the loop together.
  output->handleServerOutput("{\"type\":\"STOPPED\"}\n{\"type\":\"ACTIVATE_SAFARI\"}\n");
  loop.runUntilIdle();
  EXPECT_EQ(delivered, std::vector<std::string>{R"({"event":"stopped"})"});
}

TEST_F(SidecarOutputTest, ChunksFromAReaderThreadArriveInOrder) {
  auto output = make();
  std::thread reader([&] {
    for (int i = 0; i < 500; ++i) {
      std::string line = "{\"type\":\"ERROR\",\"error\":\"" + std::to_string(i) + "\"}\nlog " +
                         std::to_string(i) + "\n";
      output->handleServerOutput(line);
    }
  });
  reader.join();
  loop.runUntilIdle();
  ASSERT_EQ(delivered.size(), 500u);
  ASSERT_EQ(logger.relayLines.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    ASSERT_EQ(delivered[i], R"({"event":"error","message":")" + std::to_string(i) + "\"}");
    ASSERT_EQ(logger.relayLines[i], "log " + std::to_string(i));
  }
}

// A sidecar may print JSON nested 70,000 deep: neither reader recurses on it, and the lines
// after it still arrive.
TEST_F(SidecarOutputTest, LinesNestedSeventyThousandDeepNeitherCrashNorStopTheStream) {
  constexpr int kDepth = 70000;
  std::string array = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string object = "{\"type\":\"STATUS\",\"x\":";
  for (int i = 0; i < kDepth; ++i) object += "{\"a\":";
  object += "1" + std::string(kDepth, '}') + "}";
  auto output = make();
  output->handleServerOutput(array + "\n" + object + "\n{\"type\":\"STOPPED\"}\n");
  loop.runUntilIdle();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back(), R"({"event":"stopped"})");
  // The array is no event: it is relayed whole.
  ASSERT_FALSE(logger.relayLines.empty());
  EXPECT_EQ(logger.relayLines.front(), array);
}

}  // namespace
}  // namespace quibex
