// In-memory desktop pieces of dictation for tests: the hold-key watch, the paste keystroke
// and the overlay panels (the clipboard is SimClipboard). Each records what happened in
// public members and answers as the test says. One thread.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <variant>
#include <vector>

#include "platform/key_watch.h"
#include "platform/overlay_panel.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/text_insertion.h"

namespace quibex {

class SimKeyWatch final : public GlobalKeyWatch {
 public:
  tl::expected<void, std::string> start(std::function<void(const RawKeyEvent&)> onEvent,
                                        std::function<void(std::string)> onLost) override {
    ++startCount;
    if (startError) return tl::unexpected(*startError);
    onEvent_ = std::move(onEvent);
    onLost_ = std::move(onLost);
    return {};
  }
  void stop() override {
    ++stopCount;
    onEvent_ = nullptr;
    onLost_ = nullptr;
  }
  std::optional<std::uint32_t> keyCodeOf(std::string_view keyName) override {
    auto it = keyCodes.find(std::string(keyName));
    if (it == keyCodes.end()) return std::nullopt;
    return it->second;
  }

  bool watching() const { return static_cast<bool>(onEvent_); }
  /// Delivers a key event as the desktop would (ignored while not watching).
  void key(std::uint32_t code, bool pressed, std::uint32_t flags = 0) {
    if (onEvent_) onEvent_(RawKeyEvent{code, pressed, flags});
  }
  void lose(const std::string& reason) {
    if (auto lost = std::move(onLost_)) {
      onEvent_ = nullptr;
      lost(reason);
    }
  }

  std::map<std::string, std::uint32_t, std::less<>> keyCodes{{"Control_R", 105}, {"Control_L", 37}};
  std::optional<std::string> startError;
  int startCount = 0;
  int stopCount = 0;

 private:
  std::function<void(const RawKeyEvent&)> onEvent_;
  std::function<void(std::string)> onLost_;
};

class SimPasteKeystroke final : public PasteKeystroke {
 public:
  bool available() override { return isAvailable; }
  Result sendPaste() override {
    sentWhileClipboardHeld.push_back(clipboard ? clipboard->text() : "");
    return result;
  }
  std::string shortcutLabel() const override { return "Ctrl+V"; }

  bool isAvailable = true;
  Result result = Result::posted;
  /// When set, each paste records the clipboard's text at that moment.
  const SimClipboard* clipboard = nullptr;
  std::vector<std::string> sentWhileClipboardHeld;
};

class SimOverlayToolkit final : public OverlayToolkit {
 public:
  struct Panel {
    OverlayRect frame;
    std::vector<double> alphas;  ///< every alpha set, in order
    bool front = false;
    bool out = false;
    bool destroyed = false;
    std::variant<std::monostate, StreamingOverlayContent, CopiedOverlayContent> content;
    int contentUpdates = 0;
  };

  std::optional<OverlayRect> mainScreenVisibleFrame() override { return screen; }
  std::unique_ptr<OverlayPanel> createPanel(const OverlayRect& frame) override {
    panels.push_back(std::make_shared<Panel>());
    panels.back()->frame = frame;
    return std::make_unique<SimPanel>(panels.back());
  }

  /// The most recent panel that is still in front, or null.
  const Panel* visible() const {
    for (auto it = panels.rbegin(); it != panels.rend(); ++it)
      if ((*it)->front && !(*it)->out && !(*it)->destroyed) return it->get();
    return nullptr;
  }

  std::optional<OverlayRect> screen = OverlayRect{0, 24, 1920, 1056};
  std::vector<std::shared_ptr<Panel>> panels;

 private:
  class SimPanel final : public OverlayPanel {
   public:
    explicit SimPanel(std::shared_ptr<Panel> p) : p_(std::move(p)) {}
    ~SimPanel() override { p_->destroyed = true; }
    void setAlpha(double alpha) override { p_->alphas.push_back(alpha); }
    void orderFront() override { p_->front = true; }
    void orderOut() override { p_->out = true; }
    void setContent(const StreamingOverlayContent& c) override {
      p_->content = c;
      ++p_->contentUpdates;
    }
    void setContent(const CopiedOverlayContent& c) override {
      p_->content = c;
      ++p_->contentUpdates;
    }

   private:
    std::shared_ptr<Panel> p_;
  };
};

}  // namespace quibex
