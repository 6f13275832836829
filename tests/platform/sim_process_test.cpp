#include "platform/sim/sim_process.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

TEST(SimProcessTest, TestDrivesOutputAndTerminationAndSeesWhatTheHostDid) {
  SimProcessLauncher launcher;
  std::string out, err;
  std::vector<Termination> ends;
  LaunchOptions options;
  options.executable = "/usr/bin/node";
  options.onStdout = [&](std::string_view c) { out.append(c); };
  options.onStderr = [&](std::string_view c) { err.append(c); };
  options.onTermination = [&](Termination t) { ends.push_back(t); };

  launcher.failNextLaunch = LaunchError{2, "cannot start /usr/bin/node: No such file"};
  auto failed = launcher.launch(options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, 2);

  auto launched = launcher.launch(options);
  ASSERT_TRUE(launched.has_value());
  ASSERT_EQ(launcher.attempts.size(), 2u);
  EXPECT_EQ(launcher.launches[0], nullptr);
  auto child = launcher.last();
  ASSERT_EQ(child, launcher.launches[1]);
  EXPECT_EQ(child->options().executable, "/usr/bin/node");

  EXPECT_TRUE(child->feedStdout("{\"type\":\"READY\"}\n"));
  EXPECT_TRUE(child->feedStderr("warn\n"));
  EXPECT_TRUE((*launched)->writeStdin("{\"type\":\"STOP\"}\n").has_value());
  EXPECT_TRUE((*launched)->sendSignal(ProcessSignal::terminate));
  (*launched)->detachOutput();
  EXPECT_FALSE(child->feedStdout("dropped"));
  child->terminate({15, TerminationReason::uncaughtSignal});
  child->terminate({0, TerminationReason::exit});  // only the first counts

  EXPECT_EQ(out, "{\"type\":\"READY\"}\n");
  EXPECT_EQ(err, "warn\n");
  EXPECT_EQ(child->stdinWritten(), "{\"type\":\"STOP\"}\n");
  EXPECT_EQ(child->signalsSent(), std::vector<ProcessSignal>{ProcessSignal::terminate});
  EXPECT_EQ(ends, (std::vector<Termination>{{15, TerminationReason::uncaughtSignal}}));
  EXPECT_FALSE(child->isRunning());
  EXPECT_FALSE((*launched)->writeStdin("late").has_value());
  EXPECT_FALSE((*launched)->sendSignal(ProcessSignal::kill));
}

}  // namespace
}  // namespace quibex
