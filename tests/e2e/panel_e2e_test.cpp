// `quibex` as a user on an X11 desktop runs it: the real binary with the reference sidecar
// and its self-test, on the private desktop of tests/desktop/desktop-session.sh (Xvfb,
// openbox, AT-SPI). Another application's window is open when the panel appears, so push
// moves it beside the panel. With QUIBEX_SCREENSHOT_DIR set, the desktop is saved there as
// panel-docked.png once the self-test has run. Real time with generous limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include "base/durable_file.h"
#include "base/json.h"
#include "glib_wait.h"
#include "host_run.h"
#include "panel/sidepanel_state.h"
#include "platform/linux/processes/process_linux.h"
#include "wait_for.h"
#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtk/gtk.h>

namespace quibex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::outerFrame;
using test::windowOfClass;

// Whether a menu is up: a mapped override-redirect window of the popup-menu type.
bool popupMenuShown(Display* x) {
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return false;
  const Atom popup = XInternAtom(x, "_NET_WM_WINDOW_TYPE_POPUP_MENU", False);
  bool shown = false;
  for (unsigned i = 0; i < count && !shown; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable ||
        !a.override_redirect)
      continue;
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, children[i], XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), 0, 8,
                           False, XA_ATOM, &type, &format, &n, &after, &data) == Success &&
        data) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long k = 0; k < n; ++k) shown |= atoms[k] == popup;
    }
    if (data) XFree(data);
  }
  if (children) XFree(children);
  return shown;
}

// Another application the user works in: a small notes window with some text.
GtkWidget* openNotesWindow() {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Notes");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 420);
  gtk_window_move(GTK_WINDOW(window), 120, 160);
  GtkWidget* text = gtk_text_view_new();
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(text), 16);
  gtk_text_view_set_top_margin(GTK_TEXT_VIEW(text), 12);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)),
                           "Weekly notes\n\n"
                           "\u2022 The side panel docks on the right of the work area.\n"
                           "\u2022 Push mode moved this window into the space beside it.\n"
                           "\u2022 Super+Shift+P shows and hides the panel.\n",
                           -1);
  gtk_container_add(GTK_CONTAINER(window), text);
  gtk_widget_show_all(window);
  return window;
}

TEST(PanelE2E, ShowsTheDockedPanelRunsTheSelfTestAndRemembersAResize) {
  ASSERT_NE(getenv("QUIBEX_TEST_DESKTOP"), nullptr)
      << "run inside tests/desktop/desktop-session.sh";
  g_set_prgname("notes");
  gdk_set_program_class("Notes");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const int sw = DisplayWidth(x, 0), sh = DisplayHeight(x, 0);

  test::HostRun host("quibex-panel-e2e");
  const fs::path& root = host.root();
  host.env()["QUIBEX_SIDECAR_SELFTEST"] = "1";

  GtkWidget* notes = openNotesWindow();
  ASSERT_TRUE(test::waitForPumpingGlib(
      [&] { return windowOfClass(x, "notes", "Notes").has_value(); }, 10s));

  ASSERT_TRUE(host.start()) << host.err();
  auto relayLog = [&] { return host.relayLog(); };
  auto stderrText = [&] { return host.diagnostics(); };

  // The panel: class quibex/Quibex, docked right, 425 wide, the work area's full height.
  std::optional<Window> panel;
  ASSERT_TRUE(test::waitForPumpingGlib(
      [&] { return (panel = windowOfClass(x, "quibex", "Quibex")).has_value(); }, 60s))
      << stderrText();
  EXPECT_TRUE(test::waitForPumpingGlib(
      [&] {
        return outerFrame(x, *panel) == Rect{double(sw - 425), 0, 425, double(sh)};
      },
      10s));

  // The self-test ran in the page and every outcome reached the relay log.
  std::smatch done;
  std::string log;
  ASSERT_TRUE(test::waitForPumpingGlib(
      [&] {
        log = relayLog();
        return std::regex_search(log, done, std::regex("SELFTEST done (\\d+)/(\\d+)"));
      },
      60s))
      << relayLog() << stderrText();
  EXPECT_EQ(done[1].str(), done[2].str()) << log;
  EXPECT_GE(std::stoi(done[2].str()), 5);
  EXPECT_EQ(log.find(" error "), std::string::npos) << log;
  // This session has a keyring: the throw-away item was stored, read back and removed for
  // real, not passed as "no Secret Service here".
  for (const char* action : {"keychainSet", "keychainGet", "keychainRemove"})
    EXPECT_TRUE(std::regex_search(
        log, std::regex(std::string("SELFTEST auth ") + action + " ok(\\r?\\n|$)")))
        << action << "\n"
        << log;

  // Push moved the notes window into the space left of the panel.
  auto notesWindow = windowOfClass(x, "notes", "Notes");
  ASSERT_TRUE(notesWindow);
  EXPECT_TRUE(test::waitForPumpingGlib(
      [&] {
        return outerFrame(x, *notesWindow) == Rect{0, 0, double(sw - 425), double(sh)};
      },
      10s));

  // No desktop panel shows the status item in this session: its menu opens from the title
  // bar's button, after close and minimize, and Escape closes it.
  EXPECT_TRUE(host.appLogHas("[SidepanelWindow] Status menu offered in the title bar"))
      << host.appLog();
  ASSERT_FALSE(popupMenuShown(x));
  const Rect frame = outerFrame(x, *panel);
  XTestFakeMotionEvent(x, -1, static_cast<int>(frame.x) + 64, static_cast<int>(frame.y) + 16,
                       CurrentTime);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(test::waitForPumpingGlib([&] { return popupMenuShown(x); }, 10s))
      << host.diagnostics();
  if (const char* dir = getenv("QUIBEX_SCREENSHOT_DIR")) {
    fs::create_directories(dir);
    std::string command = std::string("import -window root '") + dir + "/panel-title-menu.png'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  const KeyCode escape = XKeysymToKeycode(x, XK_Escape);
  XTestFakeKeyEvent(x, escape, True, CurrentTime);
  XTestFakeKeyEvent(x, escape, False, CurrentTime);
  XFlush(x);
  EXPECT_TRUE(test::waitForPumpingGlib([&] { return !popupMenuShown(x); }, 10s));

  if (const char* dir = getenv("QUIBEX_SCREENSHOT_DIR")) {
    test::waitForPumpingGlib([] { return false; }, 5s);  // let both windows finish painting
    fs::create_directories(dir);
    std::string command = std::string("import -window root '") + dir + "/panel-docked.png'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // A resize by the window manager lands in the state file.
  test::sendClientMessage(x, *panel, "_NET_MOVERESIZE_WINDOW",
                          {NorthWestGravity | (0xfL << 8) | (2L << 12), sw - 520, 0, 520, sh});
  fs::path stateFile = root / "relay" / "sidepanel-window.json";
  EXPECT_TRUE(test::waitForPumpingGlib(
      [&] {
        auto text = readFile(stateFile);
        auto state = text ? SidepanelState::decode(*text) : tl::unexpected(std::string());
        return state && state->dockedWidth == 520;
      },
      10s))
      << readFile(stateFile).value_or("<no state file>");

  auto ended = host.stop(60s);
  ASSERT_TRUE(ended) << host.diagnostics();
  EXPECT_EQ(ended->reason, TerminationReason::exit) << host.diagnostics();
  EXPECT_EQ(ended->status, 0) << host.diagnostics();
  gtk_widget_destroy(notes);
  XCloseDisplay(x);
}

}  // namespace
}  // namespace quibex
