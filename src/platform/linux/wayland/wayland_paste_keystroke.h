// The paste shortcut in a Wayland session, typed through the compositor's virtual keyboard
// (zwp_virtual_keyboard_v1, offered by wlroots compositors): a keyboard of the seat whose
// keymap this program uploads, so Ctrl+V reaches whichever window has the focus. It has a
// connection to the compositor of its own, made on first use. Where the compositor has no
// virtual keyboard it is not available and text injection falls back to "Copied!". Main
// loop only.
//
// The same keyboard can also type a text itself (`WaylandVirtualKeyboardTyping`): a keymap
// made for the text's characters is uploaded and each character's key pressed. That needs
// no clipboard, which a compositor such as sway lets only the focused program set.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/text_insertion.h"

namespace quibex {

class WaylandPasteKeystroke final : public PasteKeystroke {
 public:
  /// `display`: a socket name or a full path; empty: WAYLAND_DISPLAY.
  explicit WaylandPasteKeystroke(bool withShift, std::string display = {});
  ~WaylandPasteKeystroke() override;
  WaylandPasteKeystroke(const WaylandPasteKeystroke&) = delete;
  WaylandPasteKeystroke& operator=(const WaylandPasteKeystroke&) = delete;

  /// Whether the compositor offers a virtual keyboard on a seat.
  bool available() override;
  /// `sourceUnavailable` without a virtual keyboard; `keysUnavailable` when the keymap
  /// could not be made or handed over.
  Result sendPaste() override;
  std::string shortcutLabel() const override { return withShift_ ? "Ctrl+Shift+V" : "Ctrl+V"; }

  struct Connection;

 private:
  bool connect();
  bool withShift_;
  std::string display_;
  std::unique_ptr<Connection> connection_;
  bool checked_ = false;
};

/// Types dictated text on the compositor's virtual keyboard into the focused window.
class WaylandVirtualKeyboardTyping final : public FocusedTextInsertion {
 public:
  /// `display`: a socket name or a full path; empty: WAYLAND_DISPLAY.
  explicit WaylandVirtualKeyboardTyping(std::string display = {});
  ~WaylandVirtualKeyboardTyping() override;
  /// Done at once: nullopt when the compositor has no virtual keyboard or the text has a
  /// character no key can be made for.
  void insert(const std::string& text, Done done) override;

 private:
  std::string display_;
  std::unique_ptr<WaylandPasteKeystroke::Connection> connection_;
};

}  // namespace quibex
