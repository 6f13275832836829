// Signals from the system the headless host reacts to: SIGTERM and SIGINT (orderly
// termination) and logind's sleep notifications (wake from suspend). Both deliver on the
// GLib main context, i.e. on the product's main loop. The watchers stop when destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <tl/expected.hpp>

namespace quibex {

class TerminationSignalWatcher {
 public:
  /// `onSignal` runs on the main context for every SIGTERM and SIGINT.
  explicit TerminationSignalWatcher(std::function<void(int signal)> onSignal);
  ~TerminationSignalWatcher();
  TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
  TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

class LogindSleepWatcher {
 public:
  /// Subscribes to org.freedesktop.login1.Manager.PrepareForSleep on the system bus;
  /// `onWake` runs on the main context when the machine resumes, `onSleep` (when given)
  /// when it is about to sleep. An error text when there is no system bus to listen on.
  static tl::expected<std::unique_ptr<LogindSleepWatcher>, std::string> start(
      std::function<void()> onWake, std::function<void()> onSleep = {});
  ~LogindSleepWatcher();

  struct State;
  explicit LogindSleepWatcher(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quibex
