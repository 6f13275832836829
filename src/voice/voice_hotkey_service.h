// Hold-to-talk: watches one key anywhere on the desktop (Right Control by default) and runs
// a small state machine: key down -> holding; held for the threshold (0.3 s) -> recording
// (onRecordingStart); key up -> idle (onRecordingStop when it was recording). The first
// key event the watch delivers proves that input monitoring works, which the shared
// accessibility bookkeeping records. Main loop only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "platform/key_watch.h"

namespace quibex {

/// The shared input-monitoring flag (the accessibility service's `inputMonitoringVerified`).
struct InputMonitoringBookkeeping {
  std::function<bool()> isVerified;
  std::function<void()> markVerified;
};

/// How a hold key is named in log lines ("Right Control" for "Control_R").
std::string holdKeyLabel(const std::string& keyName);

class VoiceHotkeyService {
 public:
  enum class State { idle, holding, recording };

  VoiceHotkeyService(MainLoop& loop, Logger& logger, GlobalKeyWatch& watch,
                     InputMonitoringBookkeeping inputMonitoring,
                     std::string holdKeyName = "Control_R");
  ~VoiceHotkeyService();
  VoiceHotkeyService(const VoiceHotkeyService&) = delete;
  VoiceHotkeyService& operator=(const VoiceHotkeyService&) = delete;

  /// Installs the key watch (logged, and left off, when the desktop refuses).
  void start();
  /// Removes it; a running recording is stopped first.
  void stop();

  State state() const { return state_; }
  bool isEnabled() const { return isEnabled_; }

  std::chrono::duration<double> holdThreshold{0.3};
  std::function<void()> onRecordingStart;
  std::function<void()> onRecordingStop;
  std::function<void(State)> onStateChange;
  /// The desktop took the watch away for good.
  std::function<void()> onTapDisabled;

 private:
  void onKeyEvent(const RawKeyEvent& event);
  void onWatchLost(const std::string& reason);
  void keyDown();
  void keyUp();
  void setState(State s);
  void log(const std::string& line);

  MainLoop& loop_;
  Logger& logger_;
  GlobalKeyWatch& watch_;
  InputMonitoringBookkeeping inputMonitoring_;
  std::string holdKeyName_;
  std::string keyLabel_;
  std::optional<std::uint32_t> holdKeyCode_;
  State state_ = State::idle;
  bool isEnabled_ = false;
  TimerHandle holdTimer_;
  WeakFactory<VoiceHotkeyService> weak_{this};
};

const char* toString(VoiceHotkeyService::State state);

}  // namespace quibex
