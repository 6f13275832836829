// The user's own input on Wayland, as far as the compositor lets a program know of it: no
// program sees another's input, but an idle notification (ext-idle-notify, or KDE's older
// idle protocol that wlroots compositors such as sway 1.7 offer) says when input resumes
// after a short quiet spell. Input that resumes right after the agent posted an event is the
// agent's own; any other is the user's. So the user's input is noticed when it begins after
// at least kQuiet without any input and not within kAgentWindow of the agent's last event;
// input that continues a burst of the agent's own goes unnoticed. Reads on a thread with its
// own connection; destroying the watch stops it; a watch that lost its connection can be
// started again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

class WaylandAgentActivity;

class WaylandUserInputWatch final : public UserInputWatch {
 public:
  static constexpr std::chrono::milliseconds kQuiet{40};
  static constexpr std::chrono::milliseconds kAgentWindow{150};

  /// `display` empty: $WAYLAND_DISPLAY. Without `agentActivity` all input is the user's.
  WaylandUserInputWatch(std::string display, std::shared_ptr<WaylandAgentActivity> agentActivity);
  ~WaylandUserInputWatch() override;

  /// True when the compositor offers an idle notification.
  bool isAvailable() override;
  bool start(std::int64_t agentTag, std::function<void(std::int64_t sourceTag)> onEvent,
             std::function<void()> onDisrupted) override;

  struct State;

 private:
  std::string display_;
  std::shared_ptr<WaylandAgentActivity> agentActivity_;
  std::unique_ptr<State> state_;
};

}  // namespace quibex
