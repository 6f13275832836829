#include "platform/linux/wayland/wayland_globals.h"

#include <wayland-client.h>

#include <cstring>

namespace quibex {

namespace {

void onGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  auto* globals = static_cast<WaylandGlobals*>(data);
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) globals->layerShell = true;
  if (std::strcmp(interface, "zwp_virtual_keyboard_manager_v1") == 0)
    globals->virtualKeyboard = true;
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {onGlobal, onGlobalRemove};

}  // namespace

WaylandGlobals probeWaylandGlobals(const std::string& display) {
  WaylandGlobals globals;
  wl_display* connection = wl_display_connect(display.empty() ? nullptr : display.c_str());
  if (!connection) return globals;
  globals.connected = true;
  wl_registry* registry = wl_display_get_registry(connection);
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  if (wl_display_roundtrip(connection) < 0) globals = WaylandGlobals{true, false, false};
  wl_registry_destroy(registry);
  wl_display_disconnect(connection);
  return globals;
}

}  // namespace quibex
