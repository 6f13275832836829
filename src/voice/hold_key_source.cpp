#include "voice/hold_key_source.h"

namespace quibex {

tl::expected<void, std::string> HoldKeySource::start(
    std::function<void(const RawKeyEvent&)> onEvent, std::function<void(std::string)> onLost) {
  if (desktop_) {
    auto started = desktop_->start(onEvent, std::move(onLost));
    if (!started) return started;
  }
  onEvent_ = std::move(onEvent);
  return {};
}

void HoldKeySource::stop() {
  onEvent_ = nullptr;
  if (desktop_) desktop_->stop();
}

std::optional<std::uint32_t> HoldKeySource::keyCodeOf(std::string_view keyName) {
  holdKeyCode_ = desktop_ ? desktop_->keyCodeOf(keyName) : std::optional(kOutsideKeyCode);
  return holdKeyCode_;
}

bool HoldKeySource::report(bool pressed) {
  if (!onEvent_ || !holdKeyCode_) return false;
  onEvent_(RawKeyEvent{*holdKeyCode_, pressed, 0, false});
  return true;
}

}  // namespace quibex
