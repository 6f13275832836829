// The real `quibex` program in a private home, for end-to-end tests: the usual XDG and
// Quibex folders under one temporary folder, the staged sidecar resources and this
// machine's node, and everything the host writes to its standard streams kept for the
// test to read and for failure messages.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/processes/process_linux.h"
#include "temp_dir.h"

namespace quibex::test {

class HostRun {
 public:
  /// A home under /tmp/<prefix>-XXXXXX. The environment is `base` (by default this
  /// process's own) with the home's folders in place and the relay on free ports; change it
  /// with env() before start().
  explicit HostRun(const std::string& prefix = "quibex-host",
                   std::optional<Environment> base = std::nullopt);
  /// Kills the host if it still runs, then removes the home.
  ~HostRun();
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  const std::filesystem::path& root() const { return home_.path(); }
  Environment& env() { return env_; }
  /// In the sanitizer build: skips what GTK, fontconfig and WebKitGTK keep until exit or
  /// report wrongly (tests/desktop/*.supp); matching the leaks needs full stacks.
  void useDesktopSanitizerOptions();
  /// Makes the host run the given sidecar script instead of the packaged one.
  void useSidecar(const std::string& script) { env_["QUIBEX_SERVER_BUNDLE"] = script; }

  /// Starts `quibex ARGS` (without arguments: the full host, as the desktop starts it).
  /// Output of an earlier run is forgotten.
  bool start(std::vector<std::string> args = {});
  bool running() const { return child_ && child_->isRunning(); }
  int pid() const { return child_ ? child_->pid() : -1; }
  void signal(ProcessSignal s) {
    if (child_) child_->sendSignal(s);
  }
  /// Set once the exit was reported, after the last of its output arrived.
  std::optional<Termination> termination();
  /// Waits for the exit; its termination, or nothing when `limit` passed first.
  std::optional<Termination> waitForExit(std::chrono::milliseconds limit);
  /// SIGTERM, then waits up to `limit` for the exit; kills the host if it outlives it.
  std::optional<Termination> stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  struct CommandResult {
    int status = -1;     // the exit status; -1 when it did not end in time or by a signal
    std::string output;  // standard output and error together
  };
  /// Runs `quibex ARGS` to its end beside the host, with the same environment (a second
  /// start, a one-shot subcommand).
  CommandResult command(std::vector<std::string> args,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

  std::string out();
  std::string err();
  std::string appLog() const;
  std::string relayLog() const;
  /// Waits until app.log holds `text`.
  bool appLogHas(const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(20));
  /// What to print when a check fails: standard error, then the end of app.log and
  /// relay.log.
  std::string diagnostics();

 private:
  TempDir home_;
  Environment env_;
  LinuxProcessLauncher launcher_;  // outlives the child it started
  std::shared_ptr<ChildProcess> child_;
  std::mutex mutex_;
  std::string out_, err_;
  std::optional<Termination> termination_;
};

}  // namespace quibex::test
