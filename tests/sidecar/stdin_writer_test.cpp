#include "sidecar/stdin_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_process.h"

namespace quibex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::shared_ptr<SimChildProcess> simChild() {
  SimProcessLauncher launcher;
  auto launched = launcher.launch(LaunchOptions{});
  return launcher.last();
}

std::string lines(const std::vector<IpcCommand>& commands) {
  std::string out;
  for (const auto& c : commands) out += c.encodeLine();
  return out;
}

IpcCommand result(const std::string& id, std::size_t imageBytes = 0) {
  IpcCommand::ComputerUseResult r;
  r.requestId = id;
  r.output = "done";
  if (imageBytes) r.base64Image = std::string(imageBytes, 'A');
  return IpcCommand::computerUseResult(r);
}

TEST(StdinWriter, ASidecarThatStopsReadingNeverHoldsUpTheSenderAndGetsWholeLinesLater) {
  auto child = simChild();
  RecordingLogger log;
  auto writer = StdinWriter::create(child, log);
  child->setStdinRoom(10);  // the pipe takes ten more bytes, then the child stops reading
  std::vector<IpcCommand> sent = {IpcCommand::getStatus(), IpcCommand::systemWake(),
                                  IpcCommand::safariHostState(false), result("r1")};
  for (const auto& c : sent) writer->send(c);
  EXPECT_EQ(child->stdinWritten(), lines(sent).substr(0, 10));
  EXPECT_EQ(writer->queuedCommands(), 4u);
  EXPECT_TRUE(child->waitsForStdinRoom());

  child->setStdinRoom(7);  // it reads a little: a little more goes out, still in order
  EXPECT_EQ(child->stdinWritten(), lines(sent).substr(0, 17));
  child->setStdinRoom(std::nullopt);  // it reads everything
  EXPECT_EQ(child->stdinWritten(), lines(sent));
  EXPECT_EQ(writer->queuedCommands(), 0u);
  EXPECT_FALSE(child->waitsForStdinRoom());
  EXPECT_THAT(log.appLines, IsEmpty());
  writer->send(IpcCommand::listMcpServers());  // straight through again
  EXPECT_EQ(child->stdinWritten(), lines(sent) + IpcCommand::listMcpServers().encodeLine());
}

// The queue is bounded; past the bound the oldest commands go, except STOP,
// STOP_ALL_MCP_SERVERS and a line already partly written.
TEST(StdinWriter, PastItsBoundTheQueueDropsTheOldestCommandsButNeverAStop) {
  struct Row {
    const char* name;
    StdinWriter::Limits limits;
    std::size_t room;  // bytes the child took before it stopped reading
    std::vector<IpcCommand> sent;
    std::vector<IpcCommand> delivered;
    std::string summary;
  };
  const auto status = IpcCommand::getStatus();
  const auto sync = IpcCommand::getSyncStatus();
  const auto wake = IpcCommand::systemWake();
  const auto stopAll = IpcCommand::stopAllMcpServers();
  const auto stop = IpcCommand::stop();
  std::vector<Row> rows = {
      {"by count",
       {.maxQueuedCommands = 3},
       0,
       {status, sync, wake, status, sync},
       {wake, status, sync},
       "[ServerManager] Commands the sidecar never got: GET_STATUS x1, GET_SYNC_STATUS x1"},
      {"stops are kept",
       {.maxQueuedCommands = 2},
       0,
       {status, stopAll, sync, stop, wake},
       {stopAll, stop},
       "[ServerManager] Commands the sidecar never got: GET_STATUS x1, GET_SYNC_STATUS x1, "
       "SYSTEM_WAKE x1"},
      {"only stops: kept beyond the bound",
       {.maxQueuedCommands = 1},
       0,
       {stopAll, stop, stopAll, stop},
       {stopAll, stop, stopAll, stop},
       ""},
      {"a line partly written is finished",
       {.maxQueuedCommands = 2},
       5,
       {status, sync, wake},
       {status, wake},
       "[ServerManager] Commands the sidecar never got: GET_SYNC_STATUS x1"},
      {"by bytes: a large screenshot pushes out older results",
       {.maxQueuedBytes = 3000},
       0,
       {result("r1", 1000), result("r2", 1000), result("r3", 1500)},
       {result("r2", 1000), result("r3", 1500)},
       "[ServerManager] Commands the sidecar never got: COMPUTER_USE_RESULT x1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto child = simChild();
    RecordingLogger log;
    auto writer = StdinWriter::create(child, log, row.limits);
    child->setStdinRoom(row.room);
    for (const auto& c : row.sent) writer->send(c);
    std::vector<std::string> expectedLog;
    if (!row.summary.empty()) {
      std::string firstDropped(row.summary.substr(row.summary.find(": ") + 2));
      firstDropped = firstDropped.substr(0, firstDropped.find(' '));
      EXPECT_THAT(log.appLines,
                  ElementsAre("[ServerManager] The sidecar is not reading its standard input; "
                              "dropping the oldest queued commands (first " +
                              firstDropped + "; STOP and STOP_ALL_MCP_SERVERS are kept)"));
      expectedLog = {log.appLines.empty() ? "" : log.appLines[0], row.summary};
    }
    child->setStdinRoom(std::nullopt);
    EXPECT_EQ(child->stdinWritten(), lines(row.delivered));
    EXPECT_EQ(log.appLines, expectedLog);
  }
}

TEST(StdinWriter, DropsAreLoggedOncePerEpisodeNotOncePerCommand) {
  auto child = simChild();
  RecordingLogger log;
  auto writer = StdinWriter::create(child, log, {.maxQueuedCommands = 10});
  child->setStdinRoom(0);
  for (int i = 0; i < 5000; ++i) writer->send(IpcCommand::getStatus());
  ASSERT_EQ(log.appLines.size(), 1u);
  EXPECT_EQ(writer->queuedCommands(), 10u);
  child->setStdinRoom(std::nullopt);
  EXPECT_THAT(log.appLines.back(),
              "[ServerManager] Commands the sidecar never got: GET_STATUS x4990");
  EXPECT_EQ(child->stdinWritten().size(), 10 * IpcCommand::getStatus().encodeLine().size());
  // A second episode is reported again.
  child->setStdinRoom(0);
  for (int i = 0; i < 12; ++i) writer->send(IpcCommand::systemWake());
  EXPECT_EQ(log.appLines.size(), 3u);
}

TEST(StdinWriter, AChildThatEndsWithLinesWaitingFailsThemOnceAndSaysWhichWereLost) {
  auto child = simChild();
  RecordingLogger log;
  auto writer = StdinWriter::create(child, log);
  child->setStdinRoom(0);
  writer->send(IpcCommand::stopAllMcpServers());
  writer->send(IpcCommand::stop());
  writer->send(IpcCommand::getStatus());
  child->terminate({15, TerminationReason::uncaughtSignal});
  EXPECT_THAT(
      log.appLines,
      ElementsAre("[ServerManager] Failed to send command: standard input is closed",
                  "[ServerManager] Commands the sidecar never got: GET_STATUS x1, STOP x1"));
  EXPECT_EQ(writer->queuedCommands(), 0u);
  EXPECT_EQ(child->stdinWritten(), "");
  writer->send(IpcCommand::getStatus());
  EXPECT_EQ(log.appLines.back(),
            "[ServerManager] Failed to send command: standard input is closed");
}

}  // namespace
}  // namespace quibex
