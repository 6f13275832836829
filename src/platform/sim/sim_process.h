// In-memory child processes for unit tests: SimProcessLauncher records every launch and
// hands out SimChildProcess objects whose output and termination the test drives by hand.
// Callbacks run synchronously on the thread that calls feedStdout/feedStderr/terminate,
// which in a test is the test's own thread; so do whenStdinWritable answers. SimChildProcess
// methods are thread-safe; the launcher and its public vectors belong to the test thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quibex {

class SimChildProcess final : public ChildProcess {
 public:
  SimChildProcess(LaunchOptions options, int pid);

  int pid() const override { return pid_; }
  bool isRunning() const override;
  /// Ignores `setStdinRoom`: a simulated child takes every byte of a blocking write.
  tl::expected<void, std::string> writeStdin(std::string_view bytes) override;
  tl::expected<std::size_t, std::string> writeStdinNow(std::string_view bytes) override;
  void whenStdinWritable(std::function<void()> ready) override;
  void closeStdin() override;
  bool sendSignal(ProcessSignal signal) override;
  void detachOutput() override;

  /// Delivers a chunk to the launch's callback unless output was detached or the child
  /// already terminated. Returns whether it was delivered.
  bool feedStdout(std::string_view chunk);
  bool feedStderr(std::string_view chunk);
  /// Ends the child: marks it stopped and calls the termination callback once. A second
  /// call does nothing.
  void terminate(Termination how);
  /// How many more bytes standard input takes before it is full (nullopt: no limit, the
  /// start). 0 is a child that stopped reading; a later call is the child reading again
  /// and runs a pending whenStdinWritable request on this thread.
  void setStdinRoom(std::optional<std::size_t> bytes);
  /// True while a whenStdinWritable request waits.
  bool waitsForStdinRoom() const;

  /// What the host did to this child.
  std::string stdinWritten() const;
  bool stdinClosed() const;
  std::vector<ProcessSignal> signalsSent() const;
  bool outputDetached() const;
  const LaunchOptions& options() const { return options_; }

 private:
  const LaunchOptions options_;
  const int pid_;
  mutable std::mutex mutex_;
  bool running_ = true;
  bool detached_ = false;
  bool stdinClosed_ = false;
  std::string stdin_;
  std::optional<std::size_t> stdinRoom_;
  std::function<void()> stdinReady_;
  std::vector<ProcessSignal> signals_;
};

class SimProcessLauncher final : public ProcessLauncher {
 public:
  tl::expected<std::shared_ptr<ChildProcess>, LaunchError> launch(LaunchOptions options) override;
  Environment inheritedEnvironment() const override { return environment; }

  /// The environment inheritedEnvironment() reports.
  Environment environment;
  /// When set, the next launch fails with this error (and is still recorded).
  std::optional<LaunchError> failNextLaunch;
  /// Every launch attempt, in order; null where the launch failed.
  std::vector<std::shared_ptr<SimChildProcess>> launches;
  /// Options of every attempt, successful or not.
  std::vector<LaunchOptions> attempts;

  /// The most recent successful launch, or null.
  std::shared_ptr<SimChildProcess> last() const;

 private:
  int nextPid_ = 1000;
};

}  // namespace quibex
