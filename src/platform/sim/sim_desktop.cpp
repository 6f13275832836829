#include "platform/sim/sim_desktop.h"

namespace quibex {

namespace {
std::string pair(double a, double b) {
  auto num = [](double v) {
    std::string s = std::to_string(v);
    s.erase(s.find_last_not_of('0') + 1);
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
  };
  return num(a) + "," + num(b);
}
}  // namespace

std::vector<RunningApplication> SimWindowManager::runningApplications() {
  std::vector<RunningApplication> out;
  for (const auto& app : apps) out.push_back(app.info);
  return out;
}

tl::expected<std::vector<WindowManager::WindowId>, std::string> SimWindowManager::windowsOf(
    const RunningApplication& app) {
  for (const auto& a : apps) {
    if (!(a.info == app)) continue;
    if (a.listError) return tl::unexpected(*a.listError);
    std::vector<WindowId> ids;
    for (const auto& w : a.windows) ids.push_back(w.id);
    return ids;
  }
  return std::vector<WindowId>{};
}

SimWindowManager::Window* SimWindowManager::window(WindowId id) {
  for (auto& a : apps)
    for (auto& w : a.windows)
      if (w.id == id) return &w;
  return nullptr;
}

tl::expected<void, std::string> SimWindowManager::setWindowPosition(WindowId id,
                                                                    const Rect& frame) {
  if (positionError) return tl::unexpected(*positionError);
  Window* w = window(id);
  if (!w) return tl::unexpected(std::string("BadWindow"));
  // The top-left corner moves; the window keeps its size.
  double top = frame.maxY();
  w->frame.x = frame.x;
  w->frame.y = top - w->frame.height;
  requests.push_back("position " + std::to_string(id) + " " + pair(frame.x, top));
  return {};
}

tl::expected<void, std::string> SimWindowManager::setWindowSize(WindowId id, Size size) {
  if (sizeError) return tl::unexpected(*sizeError);
  Window* w = window(id);
  if (!w) return tl::unexpected(std::string("BadWindow"));
  // The top edge stays where it is.
  double top = w->frame.maxY();
  w->frame.width = size.width;
  w->frame.height = size.height;
  w->frame.y = top - size.height;
  requests.push_back("size " + std::to_string(id) + " " + pair(size.width, size.height));
  return {};
}

void SimWindowManager::activate(const RunningApplication& app) {
  frontmost = app;
  if (activationHandler) activationHandler(app);
}

SimPanelWindow::SimPanelWindow(const PanelWindowSpec& s, PanelWindowEvents& events,
                               DesktopScreens& screens)
    : spec(s),
      currentFrame(s.frame),
      minSize(s.minSize),
      maxSize(s.maxSize),
      floatingLevel(s.floatingLevel),
      dock(s.dock),
      titleBar(s.titleBar),
      events_(events),
      screens_(screens) {}

void SimPanelWindow::setFrame(const Rect& frame, bool animate) {
  frameChanges.emplace_back(frame, animate);
  bool moved = frame.x != currentFrame.x || frame.y != currentFrame.y;
  bool resized = frame.width != currentFrame.width || frame.height != currentFrame.height;
  currentFrame = frame;
  // A real window reports programmatic changes too.
  if (moved) events_.windowDidMove();
  if (resized) events_.windowDidResize();
}

std::optional<Screen> SimPanelWindow::screen() const {
  if (!onScreen) return std::nullopt;
  for (const auto& s : screens_.screens()) {
    Rect overlap = intersection(s.frame, currentFrame);
    if (overlap.width > 0 && overlap.height > 0) return s;
  }
  return std::nullopt;
}

void SimPanelWindow::userMoves(const Rect& frame) {
  currentFrame = frame;
  events_.windowDidMove();
}

void SimPanelWindow::userResizes(const Rect& frame) {
  currentFrame = frame;
  events_.windowDidResize();
}

std::unique_ptr<PanelWindow> SimPanelWindowFactory::createWindow(const PanelWindowSpec& spec,
                                                                 PanelWindowEvents& events) {
  auto window = std::make_unique<SimPanelWindow>(spec, events, screens_);
  created.push_back(window.get());
  return window;
}

}  // namespace quibex
