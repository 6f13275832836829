#include "platform/linux/x11/x11_voice_input.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>

#include <cstring>

namespace quibex {

namespace {

Display* openDisplay(const std::string& name) {
  return XOpenDisplay(name.empty() ? nullptr : name.c_str());
}

}  // namespace

struct XInputKeyWatch::State {
  Display* dpy = nullptr;
  int xiOpcode = 0;
  guint source = 0;
  std::function<void(const RawKeyEvent&)> onEvent;
  std::function<void(std::string)> onLost;

  void close() {
    if (source) g_source_remove(source);
    source = 0;
    if (dpy) XCloseDisplay(dpy);
    dpy = nullptr;
  }
};

namespace {

gboolean onXEvents(GIOChannel*, GIOCondition condition, gpointer data) {
  auto* state = static_cast<XInputKeyWatch::State*>(data);
  if (condition & (G_IO_HUP | G_IO_ERR | G_IO_NVAL)) {
    state->source = 0;
    auto lost = std::move(state->onLost);
    state->onEvent = nullptr;
    // The connection is dead: leave it to the destructor without touching Xlib again.
    state->dpy = nullptr;
    if (lost) lost("the connection to the X server ended");
    return G_SOURCE_REMOVE;
  }
  // Copies: a callback may stop the watch.
  std::vector<RawKeyEvent> events;
  while (XPending(state->dpy) > 0) {
    XEvent ev;
    XNextEvent(state->dpy, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != state->xiOpcode) continue;
    if (!XGetEventData(state->dpy, cookie)) continue;
    if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
      auto* raw = static_cast<XIRawEvent*>(cookie->data);
      events.push_back(RawKeyEvent{static_cast<std::uint32_t>(raw->detail),
                                   cookie->evtype == XI_RawKeyPress,
                                   static_cast<std::uint32_t>(raw->flags)});
    }
    XFreeEventData(state->dpy, cookie);
  }
  for (const auto& e : events) {
    if (!state->onEvent) break;
    auto onEvent = state->onEvent;
    onEvent(e);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

XInputKeyWatch::XInputKeyWatch(std::string display)
    : display_(std::move(display)), state_(std::make_unique<State>()) {}

XInputKeyWatch::~XInputKeyWatch() { stop(); }

tl::expected<void, std::string> XInputKeyWatch::start(
    std::function<void(const RawKeyEvent&)> onEvent, std::function<void(std::string)> onLost) {
  stop();
  Display* dpy = openDisplay(display_);
  if (!dpy) return tl::unexpected(std::string("cannot open the X display"));
  int event = 0, error = 0, opcode = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
    XCloseDisplay(dpy);
    return tl::unexpected(std::string("the X server has no XInput extension"));
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(dpy, &major, &minor) != Success) {
    XCloseDisplay(dpy);
    return tl::unexpected(std::string("the X server does not speak XInput 2"));
  }
  unsigned char mask[XIMaskLen(XI_LASTEVENT)] = {0};
  XISetMask(mask, XI_RawKeyPress);
  XISetMask(mask, XI_RawKeyRelease);
  XIEventMask eventMask{XIAllMasterDevices, static_cast<int>(sizeof mask), mask};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &eventMask, 1);
  XSync(dpy, False);

  state_->dpy = dpy;
  state_->xiOpcode = opcode;
  state_->onEvent = std::move(onEvent);
  state_->onLost = std::move(onLost);
  GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(dpy));
  state_->source = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  onXEvents, state_.get());
  g_io_channel_unref(channel);
  // Events already read into Xlib's queue by XSync would not wake the watch.
  if (XPending(dpy) > 0) onXEvents(nullptr, G_IO_IN, state_.get());
  return {};
}

void XInputKeyWatch::stop() {
  state_->onEvent = nullptr;
  state_->onLost = nullptr;
  state_->close();
}

std::optional<std::uint32_t> XInputKeyWatch::keyCodeOf(std::string_view keyName) {
  KeySym sym = XStringToKeysym(std::string(keyName).c_str());
  if (sym == NoSymbol) return std::nullopt;
  Display* dpy = state_->dpy ? state_->dpy : openDisplay(display_);
  if (!dpy) return std::nullopt;
  KeyCode code = XKeysymToKeycode(dpy, sym);
  if (dpy != state_->dpy) XCloseDisplay(dpy);
  if (code == 0) return std::nullopt;
  return code;
}

XTestPasteKeystroke::XTestPasteKeystroke(bool withShift, std::string display)
    : withShift_(withShift), display_(std::move(display)) {}

XTestPasteKeystroke::~XTestPasteKeystroke() {
  if (dpy_) XCloseDisplay(static_cast<Display*>(dpy_));
}

bool XTestPasteKeystroke::connect() {
  if (checked_) return dpy_ != nullptr && hasXTest_;
  checked_ = true;
  dpy_ = openDisplay(display_);
  if (!dpy_) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  hasXTest_ = XTestQueryExtension(static_cast<Display*>(dpy_), &event, &error, &major, &minor);
  return hasXTest_;
}

bool XTestPasteKeystroke::available() { return connect(); }

PasteKeystroke::Result XTestPasteKeystroke::sendPaste() {
  if (!connect()) return Result::sourceUnavailable;
  auto* dpy = static_cast<Display*>(dpy_);
  KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  KeyCode v = XKeysymToKeycode(dpy, XK_v);
  if (!ctrl || !v || (withShift_ && !shift)) return Result::keysUnavailable;
  XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  if (withShift_) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
  XTestFakeKeyEvent(dpy, v, True, CurrentTime);
  XTestFakeKeyEvent(dpy, v, False, CurrentTime);
  if (withShift_) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
  XFlush(dpy);
  return Result::posted;
}

}  // namespace quibex
