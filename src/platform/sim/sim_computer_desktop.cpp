#include "platform/sim/sim_computer_desktop.h"

#include <algorithm>
#include <cstdio>

namespace quibex {

namespace {
std::string hex(std::uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}
std::string point(ScreenPoint p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
}  // namespace

tl::expected<void, std::string> SimSyntheticInput::record(std::string line) {
  if (!failingPrefix.empty() && line.rfind(failingPrefix, 0) == 0)
    return tl::unexpected("simulated failure of " + line);
  events.push_back(std::move(line));
  if (afterEvent) afterEvent(events.size() - 1);
  return {};
}

tl::expected<void, std::string> SimSyntheticInput::movePointer(ScreenPoint to) {
  auto r = record("move " + point(to));
  if (r) pointer = to;
  return r;
}

tl::expected<void, std::string> SimSyntheticInput::button(PointerButton b, bool press) {
  return record(std::string(press ? "down " : "up ") + std::to_string(static_cast<int>(b)));
}

tl::expected<void, std::string> SimSyntheticInput::key(std::uint32_t keysym, bool press) {
  return record(std::string(press ? "key+ " : "key- ") + hex(keysym));
}

tl::expected<void, std::string> SimSyntheticInput::typeKeysym(std::uint32_t keysym) {
  return record("type " + hex(keysym));
}

tl::expected<ScreenPoint, std::string> SimSyntheticInput::pointerPosition() { return pointer; }

tl::expected<void, std::string> SimSyntheticInput::beginTyping(const std::vector<std::uint32_t>&) {
  typing = true;
  ++typingRuns;
  return {};
}

void SimSyntheticInput::endTyping() { typing = false; }

bool SimSyntheticInput::isHostWindowAt(ScreenPoint p) {
  return std::any_of(hostWindows.begin(), hostWindows.end(), [&](const auto& r) {
    return p.x >= r[0] && p.x < r[0] + r[2] && p.y >= r[1] && p.y < r[1] + r[3];
  });
}

tl::expected<std::optional<AccessibleElement>, std::string> SimAccessibility::elementAtPoint(
    ScreenPoint p) {
  calls.push_back("hit " + point(p));
  if (hitTestError) return tl::unexpected(*hitTestError);
  for (const auto& [r, element] : elements)
    if (p.x >= r[0] && p.x < r[0] + r[2] && p.y >= r[1] && p.y < r[1] + r[3]) {
      focused = element.objectPath;
      return element;
    }
  return std::optional<AccessibleElement>{};
}

tl::expected<bool, std::string> SimAccessibility::performAction(const AccessibleElement& element,
                                                                AccessibleAction action) {
  calls.push_back(std::string(action == AccessibleAction::press ? "press " : "menu ") +
                  element.objectPath);
  auto it = actions.find({element.objectPath, action});
  if (it == actions.end()) return false;
  return it->second;
}

bool SimAccessibility::canInsertText(const AccessibleElement& element) {
  calls.push_back("editable? " + element.objectPath);
  return editable.count(element.objectPath) > 0 && focused == element.objectPath;
}

tl::expected<bool, std::string> SimAccessibility::insertText(const AccessibleElement& element,
                                                             std::string_view text) {
  calls.push_back("insert " + element.objectPath + " " + std::string(text));
  auto it = editable.find(element.objectPath);
  if (it == editable.end()) return false;
  if (it->second && *it->second) inserted[element.objectPath] += text;
  return it->second;
}

tl::expected<CapturedImage, std::string> SimScreenCapture::capture(ScreenSize size) {
  ++captures;
  if (onCapture) onCapture();
  if (failure) return tl::unexpected(*failure);
  CapturedImage out;
  out.width = std::min(size.width, frame.width);
  out.height = std::min(size.height, frame.height);
  out.pixels.reserve(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    auto row = frame.pixels.begin() + static_cast<std::ptrdiff_t>(y) * frame.width * 4;
    out.pixels.insert(out.pixels.end(), row, row + out.width * 4);
  }
  return out;
}

void SimComputerDesktop::run(std::function<void(DesktopWorkerContext&)> job) {
  ++jobs;
  DesktopWorkerContext context{input, accessibility, capture, stopping};
  job(context);
}

bool SimUserInputWatch::start(std::int64_t agentTag, std::function<void(std::int64_t)> onEvent,
                              std::function<void()> onDisrupted) {
  ++starts;
  if (!startSucceeds) return false;
  agentTag_ = agentTag;
  onEvent_ = std::move(onEvent);
  onDisrupted_ = std::move(onDisrupted);
  return true;
}

void SimUserInputWatch::emit(bool fromAgent) {
  if (onEvent_) onEvent_(fromAgent ? agentTag_ : agentTag_ + 1);
}

void SimUserInputWatch::disrupt() {
  if (onDisrupted_) onDisrupted_();
}

void SimCursorOverlayWindow::showAt(ScreenPoint centre) {
  calls.push_back("show " + point(centre));
  visible = true;
}

void SimCursorOverlayWindow::hide() {
  calls.push_back("hide");
  visible = false;
}

}  // namespace quibex
