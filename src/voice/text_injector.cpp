#include "voice/text_injector.h"

namespace quibex {

TextInjector::TextInjector(MainLoop& loop, Logger& logger, Clipboard& clipboard,
                           PasteKeystroke& keystroke, CopiedOverlayWindow& copiedOverlay,
                           FocusedTextInsertion* insertion)
    : loop_(loop),
      logger_(logger),
      clipboard_(clipboard),
      keystroke_(keystroke),
      copiedOverlay_(copiedOverlay),
      insertion_(insertion) {}

void TextInjector::typeText(const std::string& text) {
  if (!insertion_) return pasteOrCopy(text);
  insertion_->insert(text, weak_.bind([text](TextInjector& self, std::optional<std::string> way) {
    if (!way) return self.pasteOrCopy(text);
    self.logger_.system("[TextInjector] Text inserted into the focused field (" + *way + ")");
  }));
}

void TextInjector::pasteOrCopy(const std::string& text) {
  if (keystroke_.available()) return automaticPaste(text);
  clipboard_.setText(text);
  copiedOverlay_.show();
  logger_.system("[TextInjector] Text copied to clipboard (no auto-paste permission)");
}

void TextInjector::automaticPaste(const std::string& text) {
  clipboard_.readAll(weak_.bind([text](TextInjector& self, ClipboardContents saved) {
    self.savedClipboard_ = std::move(saved);
    self.clipboard_.setText(text);
    // The wait gives the clipboard's new owner time to be known before the paste; it is a
    // timer, so the main loop keeps running meanwhile.
    self.loop_.postDelayed(kPasteDelay, self.weak_.bind([](TextInjector& self) {
      switch (self.keystroke_.sendPaste()) {
        case PasteKeystroke::Result::sourceUnavailable:
          self.logger_.system("[TextInjector] Failed to create event source");
          return;
        case PasteKeystroke::Result::keysUnavailable:
          self.logger_.system("[TextInjector] Failed to create key events");
          return;
        case PasteKeystroke::Result::posted:
          break;
      }
      self.loop_.postDelayed(kRestoreDelay,
                             self.weak_.bind([](TextInjector& self) { self.restore(); }));
    }));
  }));
}

void TextInjector::restore() {
  if (!savedClipboard_ || savedClipboard_->empty()) return;
  clipboard_.writeAll(*savedClipboard_);
  savedClipboard_.reset();
}

}  // namespace quibex
