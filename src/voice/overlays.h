// The two dictation overlays' model: the streaming overlay (live transcript, 440 x 600,
// centred horizontally on the main screen's visible frame with its top 120 above the
// frame's middle) and the "Copied!" notice (220 x 120, centred, hidden 2.5 s after the
// last show). Both fade in and out over 0.15 s. The panels themselves come from an
// OverlayToolkit. Main loop only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "platform/overlay_panel.h"

namespace quibex {

/// The texts that depend on this desktop.
struct OverlayTexts {
  std::string pasteShortcut = "Ctrl+V";
  /// Second hint line while automatic paste is unavailable: why, and what to do.
  std::string autoPasteUnavailable = "Automatic paste needs the X server's XTEST extension";
};

inline constexpr auto kOverlayFadeDuration = std::chrono::milliseconds(150);
inline constexpr int kOverlayFadeSteps = 6;

/// Steps a panel's alpha over kOverlayFadeDuration. Starting a fade or `cancel` drops the
/// steps of the previous one; destroying the fader cancels too.
class PanelFader {
 public:
  explicit PanelFader(MainLoop& loop) : loop_(loop) {}
  ~PanelFader() { cancel(); }
  PanelFader(const PanelFader&) = delete;
  PanelFader& operator=(const PanelFader&) = delete;

  /// `panel` must outlive the fade (or `cancel` must come first); `finished` runs after the
  /// last step.
  void run(OverlayPanel& panel, double from, double to, std::function<void()> finished);
  void cancel();

 private:
  MainLoop& loop_;
  std::vector<TimerHandle> steps_;
};

struct StreamingTextModel {
  std::string confirmedText;
  std::string unconfirmedText;
  bool isClipboardMode = false;
};

class StreamingOverlayWindow {
 public:
  static constexpr int kWidth = 440;
  static constexpr int kHeight = 600;
  static constexpr int kEarCenterFromTop = 120;

  StreamingOverlayWindow(MainLoop& loop, OverlayToolkit& toolkit, OverlayTexts texts = {});

  /// Shows the overlay unless it is already there or there is no screen.
  void show(bool clipboardMode);
  /// Fades the overlay out, then removes it and clears its texts.
  void hide();
  /// The live-transcript callback's way in; the panel redraws.
  void setTexts(const std::string& confirmed, const std::string& unconfirmed);

  const StreamingTextModel& textModel() const { return model_; }
  bool hasPanel() const { return panel_ != nullptr; }
  /// What the panel shows for `model`.
  StreamingOverlayContent contentFor(const StreamingTextModel& model) const;
  /// The panel's frame on a screen whose visible frame is `visible`.
  static OverlayRect frameFor(const OverlayRect& visible);

 private:
  void redraw();

  MainLoop& loop_;
  OverlayToolkit& toolkit_;
  OverlayTexts texts_;
  StreamingTextModel model_;
  std::unique_ptr<OverlayPanel> panel_;
  PanelFader fader_;
  WeakFactory<StreamingOverlayWindow> weak_{this};
};

class CopiedOverlayWindow {
 public:
  static constexpr int kWidth = 220;
  static constexpr int kHeight = 120;
  static constexpr auto kDisplayTime = std::chrono::milliseconds(2500);

  CopiedOverlayWindow(MainLoop& loop, OverlayToolkit& toolkit, OverlayTexts texts = {});

  /// Shows the notice, or keeps it 2.5 s longer when it is already shown.
  void show();
  void hide();

  bool hasPanel() const { return panel_ != nullptr; }
  static OverlayRect frameFor(const OverlayRect& visible);

 private:
  void scheduleHide();

  MainLoop& loop_;
  OverlayToolkit& toolkit_;
  OverlayTexts texts_;
  std::unique_ptr<OverlayPanel> panel_;
  TimerHandle hideTask_;
  PanelFader fader_;
  WeakFactory<CopiedOverlayWindow> weak_{this};
};

}  // namespace quibex
