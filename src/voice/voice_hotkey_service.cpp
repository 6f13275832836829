#include "voice/voice_hotkey_service.h"

#include <map>

namespace quibex {

namespace {
constexpr const char* kTag = "[VoiceHotkeyService] ";
}

std::string holdKeyLabel(const std::string& keyName) {
  static const std::map<std::string, std::string, std::less<>> kLabels{
      {"Control_R", "Right Control"}, {"Control_L", "Left Control"},
      {"Alt_R", "Right Alt"},         {"Alt_L", "Left Alt"},
      {"Super_R", "Right Super"},     {"Super_L", "Left Super"},
      {"Shift_R", "Right Shift"},     {"Shift_L", "Left Shift"},
      {"ISO_Level3_Shift", "AltGr"},  {"Menu", "Menu"}};
  auto it = kLabels.find(keyName);
  return it == kLabels.end() ? keyName : it->second;
}

const char* toString(VoiceHotkeyService::State state) {
  switch (state) {
    case VoiceHotkeyService::State::idle:
      return "idle";
    case VoiceHotkeyService::State::holding:
      return "holding";
    case VoiceHotkeyService::State::recording:
      return "recording";
  }
  return "idle";
}

VoiceHotkeyService::VoiceHotkeyService(MainLoop& loop, Logger& logger, GlobalKeyWatch& watch,
                                       InputMonitoringBookkeeping inputMonitoring,
                                       std::string holdKeyName)
    : loop_(loop),
      logger_(logger),
      watch_(watch),
      inputMonitoring_(std::move(inputMonitoring)),
      holdKeyName_(std::move(holdKeyName)),
      keyLabel_(holdKeyLabel(holdKeyName_)) {}

VoiceHotkeyService::~VoiceHotkeyService() {
  holdTimer_.cancel();
  if (isEnabled_) watch_.stop();
}

void VoiceHotkeyService::log(const std::string& line) { logger_.app(kTag + line); }

void VoiceHotkeyService::start() {
  if (isEnabled_) {
    log("start() called but already enabled");
    return;
  }
  log("start() \xE2\x80\x94 creating event tap...");
  holdKeyCode_ = watch_.keyCodeOf(holdKeyName_);
  if (!holdKeyCode_) {
    log("FAILED to create event tap \xE2\x80\x94 the hold key " + holdKeyName_ +
        " is not on this keyboard");
    return;
  }
  auto started = watch_.start(
      weak_.bind([](VoiceHotkeyService& self, const RawKeyEvent& e) { self.onKeyEvent(e); }),
      weak_.bind([](VoiceHotkeyService& self, std::string reason) { self.onWatchLost(reason); }));
  if (!started) {
    log("FAILED to create event tap \xE2\x80\x94 Input Monitoring permission required (" +
        started.error() + ")");
    return;
  }
  isEnabled_ = true;
  log("Event tap installed on main run loop \xE2\x80\x94 listening for " + keyLabel_);
}

void VoiceHotkeyService::stop() {
  if (!isEnabled_) return;
  holdTimer_.cancel();
  if (state_ == State::recording) {
    state_ = State::idle;
    if (onRecordingStop) onRecordingStop();
    if (onStateChange) onStateChange(State::idle);
  }
  watch_.stop();
  isEnabled_ = false;
  state_ = State::idle;
  log("Event tap removed");
}

void VoiceHotkeyService::onKeyEvent(const RawKeyEvent& event) {
  if (event.fromDesktop && inputMonitoring_.isVerified && !inputMonitoring_.isVerified()) {
    if (inputMonitoring_.markVerified) inputMonitoring_.markVerified();
    log("Input Monitoring VERIFIED \xE2\x80\x94 first event received (keyCode=" +
        std::to_string(event.keyCode) + " flags=" + std::to_string(event.flags) + ")");
  }
  if (!holdKeyCode_ || event.keyCode != *holdKeyCode_) return;
  if (event.pressed) {
    log(keyLabel_ + " DOWN");
    loop_.post(weak_.bind([](VoiceHotkeyService& self) { self.keyDown(); }));
  } else {
    log(keyLabel_ + " UP");
    loop_.post(weak_.bind([](VoiceHotkeyService& self) { self.keyUp(); }));
  }
}

void VoiceHotkeyService::onWatchLost(const std::string& reason) {
  log("Event tap disabled by system (" + reason + ")");
  loop_.post(weak_.bind([](VoiceHotkeyService& self) {
    // The watch is gone already; stop() still runs the state machine's exit.
    self.stop();
    if (self.onTapDisabled) self.onTapDisabled();
  }));
}

void VoiceHotkeyService::setState(State s) {
  state_ = s;
  if (onStateChange) onStateChange(s);
}

void VoiceHotkeyService::keyDown() {
  if (!isEnabled_ || state_ != State::idle) return;
  setState(State::holding);
  holdTimer_.cancel();
  holdTimer_ = loop_.postDelayed(std::chrono::duration_cast<Duration>(holdThreshold),
                                 weak_.bind([](VoiceHotkeyService& self) {
                                   if (self.state_ != State::holding) return;
                                   self.setState(State::recording);
                                   if (self.onRecordingStart) self.onRecordingStart();
                                   self.log("Hold threshold met \xE2\x80\x94 recording started");
                                 }));
}

void VoiceHotkeyService::keyUp() {
  if (!isEnabled_ || state_ == State::idle) return;
  State was = state_;
  holdTimer_.cancel();
  state_ = State::idle;
  if (was == State::recording) {
    if (onRecordingStop) onRecordingStop();
    if (onStateChange) onStateChange(State::idle);
    log(keyLabel_ + " released \xE2\x80\x94 recording stopped");
  } else {
    if (onStateChange) onStateChange(State::idle);
  }
}

}  // namespace quibex
