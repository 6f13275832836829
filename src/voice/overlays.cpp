#include "voice/overlays.h"

namespace quibex {

void PanelFader::run(OverlayPanel& panel, double from, double to, std::function<void()> finished) {
  cancel();
  panel.setAlpha(from);
  for (int step = 1; step <= kOverlayFadeSteps; ++step) {
    double alpha = from + (to - from) * step / kOverlayFadeSteps;
    bool last = step == kOverlayFadeSteps;
    steps_.push_back(loop_.postDelayed(kOverlayFadeDuration * step / kOverlayFadeSteps,
                                       [&panel, alpha, last, finished] {
                                         panel.setAlpha(alpha);
                                         if (last && finished) finished();
                                       }));
  }
}

void PanelFader::cancel() {
  for (auto& s : steps_) s.cancel();
  steps_.clear();
}

StreamingOverlayWindow::StreamingOverlayWindow(MainLoop& loop, OverlayToolkit& toolkit,
                                               OverlayTexts texts)
    : loop_(loop), toolkit_(toolkit), texts_(std::move(texts)), fader_(loop) {}

OverlayRect StreamingOverlayWindow::frameFor(const OverlayRect& visible) {
  int midX = visible.x + visible.width / 2;
  int midY = visible.y + visible.height / 2;
  return OverlayRect{midX - kWidth / 2, midY - kEarCenterFromTop, kWidth, kHeight};
}

StreamingOverlayContent StreamingOverlayWindow::contentFor(const StreamingTextModel& model) const {
  StreamingOverlayContent c;
  c.confirmedText = model.confirmedText;
  c.unconfirmedText = model.unconfirmedText;
  if (model.confirmedText.empty() && model.unconfirmedText.empty()) c.placeholder = "Listening...";
  if (model.isClipboardMode) {
    c.hintTitle = texts_.pasteShortcut + " to paste after recording";
    c.hintCaption = texts_.autoPasteUnavailable;
  }
  return c;
}

void StreamingOverlayWindow::redraw() {
  if (panel_) panel_->setContent(contentFor(model_));
}

void StreamingOverlayWindow::show(bool clipboardMode) {
  if (panel_) return;
  auto screen = toolkit_.mainScreenVisibleFrame();
  if (!screen) return;
  model_ = StreamingTextModel{"", "", clipboardMode};
  panel_ = toolkit_.createPanel(frameFor(*screen));
  if (!panel_) return;
  redraw();
  panel_->setAlpha(0);
  panel_->orderFront();
  fader_.run(*panel_, 0, 1, nullptr);
}

void StreamingOverlayWindow::hide() {
  if (!panel_) return;
  fader_.run(*panel_, 1, 0, weak_.bind([](StreamingOverlayWindow& self) {
    // The panel is released on a later turn: this runs inside one of its fade steps.
    self.loop_.post(self.weak_.bind([](StreamingOverlayWindow& self) {
      if (!self.panel_) return;
      self.panel_->orderOut();
      self.panel_.reset();
      self.model_.confirmedText.clear();
      self.model_.unconfirmedText.clear();
    }));
  }));
}

void StreamingOverlayWindow::setTexts(const std::string& confirmed,
                                      const std::string& unconfirmed) {
  if (model_.confirmedText == confirmed && model_.unconfirmedText == unconfirmed) return;
  model_.confirmedText = confirmed;
  model_.unconfirmedText = unconfirmed;
  redraw();
}

CopiedOverlayWindow::CopiedOverlayWindow(MainLoop& loop, OverlayToolkit& toolkit,
                                         OverlayTexts texts)
    : loop_(loop), toolkit_(toolkit), texts_(std::move(texts)), fader_(loop) {}

OverlayRect CopiedOverlayWindow::frameFor(const OverlayRect& visible) {
  int midX = visible.x + visible.width / 2;
  int midY = visible.y + visible.height / 2;
  return OverlayRect{midX - kWidth / 2, midY - kHeight / 2, kWidth, kHeight};
}

void CopiedOverlayWindow::show() {
  hideTask_.cancel();
  if (panel_) return scheduleHide();
  auto screen = toolkit_.mainScreenVisibleFrame();
  if (!screen) return;
  panel_ = toolkit_.createPanel(frameFor(*screen));
  if (!panel_) return;
  panel_->setContent(
      CopiedOverlayContent{"Copied!", "Press " + texts_.pasteShortcut + " to paste"});
  panel_->setAlpha(0);
  panel_->orderFront();
  fader_.run(*panel_, 0, 1, nullptr);
  scheduleHide();
}

void CopiedOverlayWindow::scheduleHide() {
  hideTask_ =
      loop_.postDelayed(kDisplayTime, weak_.bind([](CopiedOverlayWindow& self) { self.hide(); }));
}

void CopiedOverlayWindow::hide() {
  hideTask_.cancel();
  if (!panel_) return;
  fader_.run(*panel_, 1, 0, weak_.bind([](CopiedOverlayWindow& self) {
    self.loop_.post(self.weak_.bind([](CopiedOverlayWindow& self) {
      if (!self.panel_) return;
      self.panel_->orderOut();
      self.panel_.reset();
    }));
  }));
}

}  // namespace quibex
