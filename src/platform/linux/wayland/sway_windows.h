// Which window sway shows on top at a point of its layout, asked over sway's IPC socket
// (SWAYSOCK) with GET_TREE. Wayland tells no client where windows are; sway tells whoever
// can reach its socket. Used by the computer-use worker for accessibility hit tests; any
// thread, one call at a time per caller.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/computer_desktop.h"

namespace quibex {

struct SwayWindow {
  pid_t pid = 0;
  /// The window's content on the layout.
  int x = 0, y = 0, width = 0, height = 0;
  /// True for XWayland clients, whose toolkits know their place on the screen.
  bool xwayland = false;
};

/// The window on top at `point` (layout coordinates) in a GET_TREE reply: floating windows
/// above tiled ones, a full-screen one above all, on the visible workspaces only.
std::optional<SwayWindow> swayWindowAt(std::string_view treeJson, ScreenPoint point);

/// The GET_TREE reply from the socket; an error text when sway does not answer.
tl::expected<std::string, std::string> swayTree(const std::string& socketPath);

}  // namespace quibex
