// The X11 pieces of dictation: the hold-key watch (XInput2 raw key events on the root
// window, seen whichever window has the focus and never consumed) and the paste keystroke
// (XTest). Each opens its own connection to the display named by DISPLAY (or the one
// given). The watch delivers on the GLib main context. Main loop only.
#pragma once

#include <memory>
#include <string>

#include "platform/key_watch.h"
#include "platform/text_insertion.h"

namespace quibex {

class XInputKeyWatch final : public GlobalKeyWatch {
 public:
  /// `display` empty: $DISPLAY.
  explicit XInputKeyWatch(std::string display = {});
  ~XInputKeyWatch() override;
  XInputKeyWatch(const XInputKeyWatch&) = delete;
  XInputKeyWatch& operator=(const XInputKeyWatch&) = delete;

  tl::expected<void, std::string> start(std::function<void(const RawKeyEvent&)> onEvent,
                                        std::function<void(std::string)> onLost) override;
  void stop() override;
  std::optional<std::uint32_t> keyCodeOf(std::string_view keyName) override;

  struct State;

 private:
  std::string display_;
  std::unique_ptr<State> state_;
};

/// Ctrl+V (or Ctrl+Shift+V) through XTest, sent to whichever window has the focus.
class XTestPasteKeystroke final : public PasteKeystroke {
 public:
  explicit XTestPasteKeystroke(bool withShift, std::string display = {});
  ~XTestPasteKeystroke() override;
  XTestPasteKeystroke(const XTestPasteKeystroke&) = delete;
  XTestPasteKeystroke& operator=(const XTestPasteKeystroke&) = delete;

  bool available() override;
  Result sendPaste() override;
  std::string shortcutLabel() const override { return withShift_ ? "Ctrl+Shift+V" : "Ctrl+V"; }

 private:
  bool connect();
  bool withShift_;
  std::string display_;
  void* dpy_ = nullptr;
  bool checked_ = false;
  bool hasXTest_ = false;
};

}  // namespace quibex
