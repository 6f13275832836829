#include "platform/display_session.h"

#include <algorithm>
#include <cctype>

namespace quibex {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string valueOf(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

}  // namespace

bool DisplaySession::desktopIs(std::string_view name) const {
  return std::find(desktops.begin(), desktops.end(), name) != desktops.end();
}

std::string DisplaySession::describe() const {
  switch (kind) {
    case DisplaySessionKind::x11:
      return "x11";
    case DisplaySessionKind::wayland:
      return "wayland";
    case DisplaySessionKind::none:
      break;
  }
  return "none";
}

DisplaySession detectDisplaySession(const EnvLookup& env) {
  DisplaySession session;
  session.waylandDisplay = valueOf(env, "WAYLAND_DISPLAY");
  session.x11Display = valueOf(env, "DISPLAY");
  std::string current = valueOf(env, "XDG_CURRENT_DESKTOP");
  size_t start = 0;
  while (start <= current.size()) {
    size_t end = current.find(':', start);
    if (end == std::string::npos) end = current.size();
    if (end > start) session.desktops.push_back(lower(current.substr(start, end - start)));
    start = end + 1;
  }
  std::string type = lower(valueOf(env, "XDG_SESSION_TYPE"));
  bool hasWayland = !session.waylandDisplay.empty();
  bool hasX11 = !session.x11Display.empty();
  if (type == "x11" && hasX11)
    session.kind = DisplaySessionKind::x11;
  else if (hasWayland)
    session.kind = DisplaySessionKind::wayland;
  else if (hasX11)
    session.kind = DisplaySessionKind::x11;
  if (session.kind != DisplaySessionKind::wayland) session.waylandDisplay.clear();
  return session;
}

}  // namespace quibex
