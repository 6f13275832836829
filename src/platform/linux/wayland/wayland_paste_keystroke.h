// The paste shortcut in a Wayland session, typed through the compositor's virtual keyboard
// (zwp_virtual_keyboard_v1, offered by wlroots compositors): a keyboard of the seat whose
// keymap this program uploads, so Ctrl+V reaches whichever window has the focus. It has a
// connection to the compositor of its own, made on first use. Where the compositor has no
// virtual keyboard it is not available and text injection falls back to "Copied!". Main
// loop only.
#pragma once

#include <memory>
#include <string>

#include "platform/clipboard.h"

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

}  // namespace quibex
