#include "voice/voice_settings.h"

#include <algorithm>

namespace quibex {

VoiceSettings VoiceSettings::fromEnvironment(const EnvLookup& env) {
  VoiceSettings s;
  auto value = [&env](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  if (auto v = value("QUIBEX_STT_MODEL_REPOSITORY")) s.modelRepository = *v;
  if (auto v = value("QUIBEX_STT_DEFAULT_VARIANT")) s.defaultVariant = *v;
  if (auto v = value("QUIBEX_STT_GRAMMAR")) s.grammarFile = *v;
  if (auto v = value("QUIBEX_HOLD_TO_TALK_KEY")) s.holdKey = *v;
  if (auto v = value("QUIBEX_PASTE_SHORTCUT")) {
    std::string lower = *v;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    s.pasteWithShift = lower == "ctrl+shift+v";
  }
  return s;
}

}  // namespace quibex
