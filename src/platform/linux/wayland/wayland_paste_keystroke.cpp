#include "platform/linux/wayland/wayland_paste_keystroke.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "platform/linux/wayland/virtual_keyboard_keymap.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace quibex {

struct WaylandPasteKeystroke::Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
  zwp_virtual_keyboard_v1* keyboard = nullptr;
  std::uint32_t ctrlMask = 0, shiftMask = 0;

  ~Connection() {
    if (keyboard) zwp_virtual_keyboard_v1_destroy(keyboard);
    if (manager) zwp_virtual_keyboard_manager_v1_destroy(manager);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  static void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t) {
    auto* self = static_cast<Connection*>(data);
    if (!self->seat && std::strcmp(interface, wl_seat_interface.name) == 0)
      self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    if (!self->manager &&
        std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0)
      self->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
          wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
  static void onGlobalRemove(void*, wl_registry*, uint32_t) {}

  // A US keymap for the virtual keyboard, handed over in a memory file.
  bool uploadKeymap() {
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!context) return false;
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    bool ok = false;
    if (keymap) {
      ctrlMask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
      shiftMask = 1u << xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
      char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
      if (text) {
        ok = uploadVirtualKeyboardKeymap(keyboard, text).has_value();
        std::free(text);
      }
      xkb_keymap_unref(keymap);
    }
    xkb_context_unref(context);
    return ok;
  }
};

namespace {
const wl_registry_listener kRegistryListener = {WaylandPasteKeystroke::Connection::onGlobal,
                                                WaylandPasteKeystroke::Connection::onGlobalRemove};

std::uint32_t nowMs() {
  return std::uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}
}  // namespace

WaylandPasteKeystroke::WaylandPasteKeystroke(bool withShift, std::string display)
    : withShift_(withShift), display_(std::move(display)) {}

WaylandPasteKeystroke::~WaylandPasteKeystroke() = default;

namespace {
// A connection with a seat and the virtual keyboard manager, or null.
std::unique_ptr<WaylandPasteKeystroke::Connection> connectVirtualKeyboard(const std::string& name) {
  auto c = std::make_unique<WaylandPasteKeystroke::Connection>();
  c->display = wl_display_connect(name.empty() ? nullptr : name.c_str());
  if (!c->display) return nullptr;
  c->registry = wl_display_get_registry(c->display);
  wl_registry_add_listener(c->registry, &kRegistryListener, c.get());
  if (wl_display_roundtrip(c->display) < 0 || !c->seat || !c->manager) return nullptr;
  return c;
}

}  // namespace

bool WaylandPasteKeystroke::connect() {
  if (checked_) return connection_ != nullptr;
  checked_ = true;
  connection_ = connectVirtualKeyboard(display_);
  return connection_ != nullptr;
}

bool WaylandPasteKeystroke::available() { return connect(); }

PasteKeystroke::Result WaylandPasteKeystroke::sendPaste() {
  if (!connect()) return Result::sourceUnavailable;
  Connection& c = *connection_;
  if (!c.keyboard) {
    c.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.manager, c.seat);
    if (!c.keyboard || !c.uploadKeymap()) {
      connection_.reset();
      checked_ = false;
      return Result::keysUnavailable;
    }
  }
  std::uint32_t mods = c.ctrlMask | (withShift_ ? c.shiftMask : 0);
  auto key = [&](std::uint32_t code, bool down) {
    zwp_virtual_keyboard_v1_key(
        c.keyboard, nowMs(), code,
        down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  };
  key(KEY_LEFTCTRL, true);
  if (withShift_) key(KEY_LEFTSHIFT, true);
  zwp_virtual_keyboard_v1_modifiers(c.keyboard, mods, 0, 0, 0);
  key(KEY_V, true);
  key(KEY_V, false);
  if (withShift_) key(KEY_LEFTSHIFT, false);
  key(KEY_LEFTCTRL, false);
  zwp_virtual_keyboard_v1_modifiers(c.keyboard, 0, 0, 0, 0);
  // Everything reaches the compositor before the clipboard is restored.
  if (wl_display_roundtrip(c.display) < 0) {
    connection_.reset();
    checked_ = false;
    return Result::keysUnavailable;
  }
  return Result::posted;
}

WaylandVirtualKeyboardTyping::WaylandVirtualKeyboardTyping(std::string display)
    : display_(std::move(display)) {}

WaylandVirtualKeyboardTyping::~WaylandVirtualKeyboardTyping() = default;

void WaylandVirtualKeyboardTyping::insert(const std::string& text, Done done) {
  auto finish = [&done](bool ok) {
    if (done) done(ok ? std::optional<std::string>("virtual keyboard") : std::nullopt);
  };
  auto points = decodeUtf8(std::string_view(text));
  if (!points || points->empty()) return finish(false);
  // One key per distinct character, each bound to that character's keysym.
  std::vector<std::uint32_t> keysyms;
  std::vector<std::uint32_t> keys;  // index into keysyms, per character
  for (char32_t cp : *points) {
    xkb_keysym_t sym = cp == U'\n' ? XKB_KEY_Return : xkb_utf32_to_keysym(cp);
    if (sym == XKB_KEY_NoSymbol) return finish(false);
    auto at = std::find(keysyms.begin(), keysyms.end(), sym);
    if (at == keysyms.end()) {
      keysyms.push_back(sym);
      at = keysyms.end() - 1;
    }
    keys.push_back(std::uint32_t(at - keysyms.begin()));
  }
  // Key codes from 9 up (evdev codes from 1 up), within the 255 an X keymap allows.
  if (keysyms.size() > 240) return finish(false);
  std::string keymap = waylandKeymapText(keysyms);

  if (!connection_) connection_ = connectVirtualKeyboard(display_);
  if (!connection_) return finish(false);
  auto& c = *connection_;
  if (!c.keyboard)
    c.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(c.manager, c.seat);
  if (!c.keyboard || !uploadVirtualKeyboardKeymap(c.keyboard, keymap)) {
    connection_.reset();
    return finish(false);
  }
  zwp_virtual_keyboard_v1_modifiers(c.keyboard, 0, 0, 0, 0);
  for (std::uint32_t key : keys) {
    zwp_virtual_keyboard_v1_key(c.keyboard, nowMs(), key + 1, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(c.keyboard, nowMs(), key + 1, WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  if (wl_display_roundtrip(c.display) < 0) {
    connection_.reset();
    return finish(false);
  }
  finish(true);
}

}  // namespace quibex
