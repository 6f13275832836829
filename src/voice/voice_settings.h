// The voice-input settings, read from the environment by the host's composition root:
//   QUIBEX_STT_MODEL_REPOSITORY  where model variants are fetched from
//                                (default file:///usr/share/pocketsphinx/model)
//   QUIBEX_STT_DEFAULT_VARIANT   the variant dictation loads by default (default en-us)
//   QUIBEX_STT_GRAMMAR           a JSGF grammar file; when set, speech is matched against
//                                it instead of free dictation
//   QUIBEX_HOLD_TO_TALK_KEY      the hold key's X keysym name (default Control_R)
//   QUIBEX_PASTE_SHORTCUT        "ctrl+v" (default) or "ctrl+shift+v" for terminals
// Pure.
#pragma once

#include <optional>
#include <string>

#include "base/environment.h"

namespace quibex {

struct VoiceSettings {
  std::string modelRepository = "file:///usr/share/pocketsphinx/model";
  std::string defaultVariant = "en-us";
  std::optional<std::string> grammarFile;
  std::string holdKey = "Control_R";
  bool pasteWithShift = false;

  static VoiceSettings fromEnvironment(const EnvLookup& env);
  /// "Ctrl+V" or "Ctrl+Shift+V".
  std::string pasteShortcutLabel() const { return pasteWithShift ? "Ctrl+Shift+V" : "Ctrl+V"; }
};

}  // namespace quibex
