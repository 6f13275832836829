#include "platform/display_session.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

struct SessionCase {
  const char* what;
  std::map<std::string, std::string, std::less<>> env;
  DisplaySessionKind kind;
  const char* waylandDisplay;
};

TEST(DisplaySessionTest, TheSessionTypeAndTheDisplaysDecideTogether) {
  const SessionCase cases[] = {
      {"nothing set", {}, DisplaySessionKind::none, ""},
      {"X11 session",
       {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}},
       DisplaySessionKind::x11,
       ""},
      {"Wayland session with XWayland",
       {{"XDG_SESSION_TYPE", "wayland"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":1"}},
       DisplaySessionKind::wayland,
       "wayland-0"},
      {"session type says x11 but only Wayland is there",
       {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "/run/user/1000/wayland-1"}},
       DisplaySessionKind::wayland,
       "/run/user/1000/wayland-1"},
      {"no session type, a Wayland socket",
       {{"WAYLAND_DISPLAY", "wayland-1"}},
       DisplaySessionKind::wayland,
       "wayland-1"},
      {"Wayland session type without its socket (run from an XWayland terminal)",
       {{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":0"}},
       DisplaySessionKind::x11,
       ""},
      {"tty session with a display",
       {{"XDG_SESSION_TYPE", "tty"}, {"DISPLAY", ":0"}},
       DisplaySessionKind::x11,
       ""},
      {"empty values count as unset",
       {{"WAYLAND_DISPLAY", ""}, {"DISPLAY", ""}},
       DisplaySessionKind::none,
       ""},
      {"upper-case session type",
       {{"XDG_SESSION_TYPE", "X11"}, {"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "w"}},
       DisplaySessionKind::x11,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = detectDisplaySession(fixedEnvironment(c.env));
    EXPECT_EQ(session.kind, c.kind);
    EXPECT_EQ(session.waylandDisplay, c.waylandDisplay);
  }
}

TEST(DisplaySessionTest, TheCurrentDesktopIsReadAsALowerCaseList) {
  auto session = detectDisplaySession(fixedEnvironment(
      {{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}));
  EXPECT_TRUE(session.desktopIs("gnome"));
  EXPECT_TRUE(session.desktopIs("ubuntu"));
  EXPECT_FALSE(session.desktopIs("kde"));
  auto odd = detectDisplaySession(fixedEnvironment({{"XDG_CURRENT_DESKTOP", "::KDE:"}}));
  EXPECT_EQ(odd.desktops, std::vector<std::string>{"kde"});
}

}  // namespace
}  // namespace quibex
