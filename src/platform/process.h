// Child processes with three pipes: the facility the server manager runs the sidecar on.
// A ProcessLauncher is created once by the composition root (tests build their own) and
// outlives every child it launched. Output chunks arrive on background reader threads (one
// per pipe), the termination callback on the child's waiter thread; the caller hops to its
// main loop. Every ChildProcess method is safe on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

/// How a child ended. The numbers are the ones the log lines print.
enum class TerminationReason { exit = 1, uncaughtSignal = 2 };

struct Termination {
  /// Exit status for `exit`, the signal number for `uncaughtSignal`.
  int status = 0;
  TerminationReason reason = TerminationReason::exit;
  friend bool operator==(const Termination&, const Termination&) = default;
};

/// Signals the host sends to its children.
enum class ProcessSignal { terminate = 15, kill = 9 };

using Environment = std::map<std::string, std::string>;

struct LaunchOptions {
  /// Path of the program; it is run as given, without a PATH search. Also argv[0].
  std::string executable;
  /// Arguments after argv[0].
  std::vector<std::string> arguments;
  /// Empty: the host's working directory.
  std::string workingDirectory;
  /// The child's complete environment (nothing is inherited implicitly).
  Environment environment;
  /// Standard output and error chunks, in order per pipe, never empty, on that pipe's
  /// reader thread. May be empty functions (the output is then read and dropped).
  std::function<void(std::string_view chunk)> onStdout;
  std::function<void(std::string_view chunk)> onStderr;
  /// Called once on the waiter thread after the child was reaped, after the last output
  /// callback returned and after the host closed every pipe of this child.
  std::function<void(Termination)> onTermination;
  /// After the child exits, how long the readers may keep draining pipes that a
  /// grandchild still holds open before they are cut off.
  std::chrono::milliseconds outputDrainLimit{500};
};

struct LaunchError {
  int code = 0;             ///< errno of the failed step
  std::string description;  ///< one line for logs and alerts
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  virtual int pid() const = 0;
  /// True until the child has been seen to exit.
  virtual bool isRunning() const = 0;
  /// Writes every byte to the child's standard input, blocking until done. An error text
  /// when the pipe is closed, the child is gone or its reader went away. Never call it
  /// from a main loop: a child that stops reading blocks it for as long as it lives.
  [[nodiscard]] virtual tl::expected<void, std::string> writeStdin(std::string_view bytes) = 0;
  /// Writes as much of `bytes` as standard input takes now, without waiting: the number of
  /// bytes written, 0 when the pipe is full. An error text when it is closed, the child is
  /// gone or its reader went away.
  [[nodiscard]] virtual tl::expected<std::size_t, std::string> writeStdinNow(
      std::string_view bytes) = 0;
  /// Calls `ready` once when standard input has room again, or when it never will (it was
  /// closed or the child ended), on a thread of the facility; a later request replaces an
  /// earlier one. When standard input can no longer take bytes at all, `ready` may run
  /// before this returns, on the caller's thread: hold no lock `ready` takes.
  virtual void whenStdinWritable(std::function<void()> ready) = 0;
  /// Closes the host's end of standard input (the child reads end of file).
  virtual void closeStdin() = 0;
  /// Sends the signal if the child has not been reaped yet; false when it was too late.
  virtual bool sendSignal(ProcessSignal signal) = 0;
  /// Stops delivering output: later chunks are read and dropped, so the child never blocks
  /// on a full pipe. A callback already running on a reader thread may still finish.
  virtual void detachOutput() = 0;
};

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  /// Starts the child. On success its callbacks are live before this returns.
  [[nodiscard]] virtual tl::expected<std::shared_ptr<ChildProcess>, LaunchError> launch(
      LaunchOptions options) = 0;
  /// The host's own environment, the base a caller adds its variables to.
  virtual Environment inheritedEnvironment() const = 0;
};

}  // namespace quibex
