// The user's own input on X11: XInput 2 raw events of every device, read on a thread with
// its own display connection. XTest events of every client (the agent's, but also xdotool,
// a VNC server or an on-screen keyboard) come from the same XTEST devices, so an event
// from them is the agent's only when it is the next one the agent's own connection sent
// (X11AgentEventLedger); such events carry the agent's tag, everything else the source
// device's number. Destroying the watch stops its thread; a watch that lost its connection
// can be started again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

/// The XTest events the agent has sent, in order, for the input watch to match against the
/// raw events the server reports. Thread-safe: the desktop worker records, each watch reads
/// with a reader of its own. An event the server never reports (a release of a key that was
/// not down) is skipped when a later one matches, or after a few seconds.
class X11AgentEventLedger {
 public:
  enum class Kind : std::uint8_t { keyPress, keyRelease, buttonPress, buttonRelease, motion };
  using Clock = std::chrono::steady_clock;

  /// Notes one event before it is sent.
  void expect(Kind kind, int detail);

  class Reader {
   public:
    explicit Reader(std::shared_ptr<X11AgentEventLedger> ledger);
    /// True when the event is the agent's (it is consumed); false for anyone else's.
    bool matches(Kind kind, int detail);

   private:
    std::shared_ptr<X11AgentEventLedger> ledger_;
    std::uint64_t next_ = 0;
  };

 private:
  struct Entry {
    Kind kind;
    int detail;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t firstSequence_ = 0;
};

class X11UserInputWatch final : public UserInputWatch {
 public:
  /// `displayName` empty: $DISPLAY. Without `agentEvents` no event counts as the agent's.
  explicit X11UserInputWatch(std::string displayName,
                             std::shared_ptr<X11AgentEventLedger> agentEvents = nullptr);
  ~X11UserInputWatch() override;

  /// True when the display offers XInput 2.2 (raw events with their source device).
  bool isAvailable() override;
  bool start(std::int64_t agentTag, std::function<void(std::int64_t sourceTag)> onEvent,
             std::function<void()> onDisrupted) override;

  struct State;

 private:
  std::string displayName_;
  std::shared_ptr<X11AgentEventLedger> agentEvents_;
  std::unique_ptr<State> state_;
};

}  // namespace quibex
