// The user's own input on X11: XInput 2 raw events of every device, read on a thread with
// its own display connection. Events whose source is an XTest device of the core pointer
// or keyboard (where the agent's synthetic events come from) carry the agent's tag; all
// others, from the user's mice and keyboards, another value. Destroying the watch stops
// its thread.
#pragma once

#include <memory>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

class X11UserInputWatch final : public UserInputWatch {
 public:
  /// `displayName` empty: $DISPLAY.
  explicit X11UserInputWatch(std::string displayName);
  ~X11UserInputWatch() override;

  /// True when the display offers XInput 2.2 (raw events with their source device).
  bool isAvailable() override;
  bool start(std::int64_t agentTag, std::function<void(std::int64_t sourceTag)> onEvent,
             std::function<void()> onDisrupted) override;

  struct State;

 private:
  std::string displayName_;
  std::unique_ptr<State> state_;
};

}  // namespace quibex
