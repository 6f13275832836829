// The GTK alert on a real desktop (Xvfb and openbox): the alert comes up with the system's
// button texts in GTK's order (the default at the right), and a key press or a click made
// through XTest, as a user's would be, comes back as the answer. CTest runs this program
// inside its own desktop session.
#include "platform/linux/gtk/gtk_dialogs.h"

#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/gtk/status_item_gtk.h"
#include "wait_for.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the test framework's names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quibex {
namespace {

using namespace std::chrono_literals;

// Turns the GTK loop until `done` or the deadline.
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = 15s) {
  return test::waitFor(done, limit, [] {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  });
}

// The alert's window: the one visible GtkMessageDialog.
GtkWindow* openAlert() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WINDOW(l->data);
  g_list_free(all);
  return found;
}

struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
};

// Where `widget` is on the screen, once it has been laid out and its window is mapped.
std::optional<ScreenBox> onScreen(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window || !gtk_widget_get_mapped(widget)) return std::nullopt;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  if (a.width <= 1 || a.height <= 1) return std::nullopt;
  int ox = 0, oy = 0;
  gdk_window_get_origin(window, &ox, &oy);
  return ScreenBox{ox + a.x, oy + a.y, a.width, a.height};
}

class GtkAlert : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initializeGtk());
    x_ = XOpenDisplay(nullptr);
    ASSERT_NE(x_, nullptr);
    int event = 0, error = 0, major = 0, minor = 0;
    ASSERT_TRUE(XTestQueryExtension(x_, &event, &error, &major, &minor));
  }
  void TearDown() override {
    // An alert a failed case left open must not take the next case's key press.
    while (GtkWindow* left = openAlert()) gtk_widget_destroy(GTK_WIDGET(left));
    pumpUntil([] { return false; }, 0ms);
    if (x_) XCloseDisplay(x_);
  }

  // Shows `request` and waits until its window has the focus.
  GtkWindow* show(const AlertRequest& request) {
    dialogs_.runAlert(request, [this](int button) { answers_.push_back(button); });
    GtkWindow* alert = nullptr;
    pumpUntil([&] { return (alert = openAlert()) && gtk_window_is_active(alert); });
    return alert && gtk_window_is_active(alert) ? alert : nullptr;
  }
  void key(KeySym sym) {
    KeyCode code = XKeysymToKeycode(x_, sym);
    XTestFakeKeyEvent(x_, code, True, CurrentTime);
    XTestFakeKeyEvent(x_, code, False, CurrentTime);
    XFlush(x_);
  }
  void click(const ScreenBox& box) {
    XTestFakeMotionEvent(x_, -1, box.x + box.width / 2, box.y + box.height / 2, CurrentTime);
    XTestFakeButtonEvent(x_, 1, True, CurrentTime);
    XTestFakeButtonEvent(x_, 1, False, CurrentTime);
    XFlush(x_);
  }
  bool answered() {
    return pumpUntil([&] { return !answers_.empty(); }) && pumpUntil([] { return !openAlert(); });
  }

  Display* x_ = nullptr;
  GtkDialogs dialogs_;
  std::vector<int> answers_;
};

TEST_F(GtkAlert, ButtonsKeepTheirTextsWithTheDefaultAtTheRight) {
  const AlertRequest request{"A new version of Quibex is available!",
                             "Quibex 2.0.0 is now available.",
                             {"View Release Page", "Remind Me Later"},
                             AlertRequest::Style::informational};
  GtkWindow* alert = show(request);
  ASSERT_NE(alert, nullptr) << "the alert did not come up with the focus";
  EXPECT_STREQ(gtk_window_get_title(alert), "Quibex");
  std::vector<ScreenBox> boxes;
  for (size_t i = 0; i < request.buttons.size(); ++i) {
    SCOPED_TRACE(request.buttons[i]);
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), static_cast<int>(i));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(GTK_IS_BUTTON(button));
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(button)), request.buttons[i]);
    std::optional<ScreenBox> box;
    ASSERT_TRUE(pumpUntil([&] { return (box = onScreen(button)).has_value(); }));
    boxes.push_back(*box);
  }
  EXPECT_GT(boxes[0].x, boxes[1].x) << "the default button stands right of the way out";
  EXPECT_TRUE(gtk_widget_has_default(gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), 0)));
  // Answer it so nothing is left behind.
  click(boxes[1]);
  ASSERT_TRUE(answered());
  EXPECT_THAT(answers_, ::testing::ElementsAre(1));
}

TEST_F(GtkAlert, TheAnswerIsTheButtonTheUserChose) {
  struct Row {
    const char* name;
    AlertRequest request;
    std::optional<KeySym> key;  ///< pressed; otherwise the button `clicked` is clicked
    int clicked;
    int answer;
  } rows[] = {
      {"Return presses the default",
       {"Prevent System Sleep", "Keeps the computer awake.", {"Enable", "Cancel"}},
       XK_Return,
       0,
       0},
      {"Escape dismisses",
       {"Prevent System Sleep", "Keeps the computer awake.", {"Enable", "Cancel"}},
       XK_Escape,
       0,
       -1},
      {"a click on the left button",
       {"Use the installed version?", "Quibex will restart.", {"Use Installed Version", "Cancel"}},
       std::nullopt,
       1,
       1},
      {"a click on the default",
       {"Window tiling needs Accessibility permission", "", {"Open System Settings", "Not Now"}},
       std::nullopt,
       0,
       0},
      {"the lone OK of a plain alert", {"Server Error", "disk full", {"OK"}}, XK_Return, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answers_.clear();
    GtkWindow* alert = show(row.request);
    ASSERT_NE(alert, nullptr) << "the alert did not come up with the focus";
    if (row.key) {
      key(*row.key);
    } else {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(alert), row.clicked);
      ASSERT_NE(button, nullptr);
      std::optional<ScreenBox> box;
      ASSERT_TRUE(pumpUntil([&] { return (box = onScreen(button)).has_value(); }));
      click(*box);
    }
    ASSERT_TRUE(answered()) << "no answer, or the alert stayed open";
    EXPECT_THAT(answers_, ::testing::ElementsAre(row.answer)) << "answered once, with the index";
  }
}

}  // namespace
}  // namespace quibex
