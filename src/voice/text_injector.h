// Delivers a dictated transcript to the focused application. Where the desktop offers
// insertion into the focused field (given as `insertion`), the text goes straight in.
// Otherwise, with the means to synthesise keys it pastes: every representation on the clipboard is
// saved, the text is put there, the paste shortcut is sent 50 ms later, and 0.3 s after that the
// saved content is put back. Without them it only copies the text and shows the "Copied!" notice.
// Main loop only.
#pragma once

#include <optional>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "platform/clipboard.h"
#include "platform/text_insertion.h"
#include "voice/overlays.h"

namespace quibex {

class TextInjector {
 public:
  static constexpr auto kPasteDelay = std::chrono::milliseconds(50);
  static constexpr auto kRestoreDelay = std::chrono::milliseconds(300);

  TextInjector(MainLoop& loop, Logger& logger, Clipboard& clipboard, PasteKeystroke& keystroke,
               CopiedOverlayWindow& copiedOverlay, FocusedTextInsertion* insertion = nullptr);

  void typeText(const std::string& text);
  /// Whether `typeText` will paste by itself (the auto-paste permission).
  bool canAutoPaste() { return keystroke_.available(); }

 private:
  void pasteOrCopy(const std::string& text);
  void automaticPaste(const std::string& text);
  void restore();

  MainLoop& loop_;
  Logger& logger_;
  Clipboard& clipboard_;
  PasteKeystroke& keystroke_;
  CopiedOverlayWindow& copiedOverlay_;
  FocusedTextInsertion* insertion_;
  /// The clipboard as it was before an automatic paste; absent when nothing is pending.
  std::optional<ClipboardContents> savedClipboard_;
  WeakFactory<TextInjector> weak_{this};
};

}  // namespace quibex
