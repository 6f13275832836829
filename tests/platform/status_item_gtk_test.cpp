// The status item as a desktop panel sees it: the AppIndicator registers with a test-side
// StatusNotifierWatcher on a private session bus under Xvfb, and its menu, read back over
// dbusmenu, must match the model's snapshot item for item (labels, enabled state, check
// marks, separators, submenus). CTest runs this program inside its own desktop session.
#include "platform/linux/gtk/status_item_gtk.h"

#include "platform/desktop_toolkit.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/status_menu_model.h"
#include "sni_watcher.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;
using testing::DbusMenuNode;
using testing::RegisteredItem;
using testing::SniWatcher;

// Turns the GTK loop until `done`; the item answers D-Bus calls from this thread.
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Runs a blocking watcher call on another thread while this one serves the item.
template <typename F>
auto served(F call) {
  auto future = std::async(std::launch::async, call);
  pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; }, 30s);
  return future.get();
}

// What a user sees of a menu, one line per visible item (label, greyed out, ticked),
// submenus indented: equal for the model and the exported menu once they agree.
std::string shapeOf(const std::vector<MenuEntry>& model, const std::string& indent = "") {
  std::string out;
  for (const auto& m : model) {
    if (m.separator) {
      out += indent + "--\n";
      continue;
    }
    out += indent + m.title + (m.enabled ? "" : " (off)") +
           (m.checkable ? (m.checked ? " [x]" : " [ ]") : "") + "\n";
    if (m.hasSubmenu) out += shapeOf(m.submenu, indent + "  ");
  }
  return out;
}
std::string shapeOf(const DbusMenuNode& node, const std::string& indent = "") {
  std::string out;
  for (const auto& c : node.children) {
    if (!c.visible) continue;
    if (c.type == "separator") {
      out += indent + "--\n";
      continue;
    }
    out += indent + c.label + (c.enabled ? "" : " (off)") +
           (c.toggleType.empty() ? "" : (c.toggleState == 1 ? " [x]" : " [ ]")) + "\n";
    if (!c.children.empty()) out += shapeOf(c, indent + "  ");
  }
  return out;
}

// Compares one level (and below) of the exported menu with the snapshot.
void expectSame(const std::vector<MenuEntry>& model, const DbusMenuNode& exported,
                const std::string& where) {
  std::vector<const DbusMenuNode*> visible;
  for (const auto& c : exported.children)
    if (c.visible) visible.push_back(&c);
  ASSERT_EQ(visible.size(), model.size()) << where;
  for (size_t i = 0; i < model.size(); ++i) {
    const MenuEntry& m = model[i];
    const DbusMenuNode& e = *visible[i];
    SCOPED_TRACE(where + " / " + (m.separator ? std::string("separator") : m.title));
    if (m.separator) {
      EXPECT_EQ(e.type, "separator");
      continue;
    }
    EXPECT_EQ(e.label, m.title);
    EXPECT_EQ(e.enabled, m.enabled);
    if (m.checkable) {
      EXPECT_EQ(e.toggleType, "checkmark");
      EXPECT_EQ(e.toggleState, m.checked ? 1 : 0);
    } else {
      EXPECT_EQ(e.toggleType, "");
    }
    if (m.image) {
      EXPECT_EQ(e.iconName, AppIndicatorStatusItem::iconNameFor(m.image->symbol));
      EXPECT_EQ(e.accessibleDesc, m.image->description);
    }
    // Key equivalents reach the panel as the item's shortcut, Control always held.
    std::vector<std::vector<std::string>> shortcut;
    if (!m.key.key.empty()) {
      shortcut.push_back({"Control"});
      if (m.key.shift) shortcut[0].push_back("Shift");
      if (m.key.option) shortcut[0].push_back("Alt");
      shortcut[0].push_back(m.key.key);
    }
    EXPECT_EQ(e.shortcut, shortcut);
    EXPECT_EQ(e.childrenDisplay == "submenu", m.hasSubmenu);
    if (m.hasSubmenu) expectSame(m.submenu, e, where + " / " + m.title);
  }
}

class StatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initializeGtk());
    ASSERT_TRUE(watcher_.ok());
    item_ = std::make_unique<AppIndicatorStatusItem>(AppIndicatorStatusItem::Options{
        "quibex-test", "Quibex", std::string(QUIBEX_ICON_THEME_PATH)});
    item_->onMenuWillOpen = [this] { ++opened_; };
    item_->onMenuDidClose = [this] { ++closed_; };
    item_->onActivate = [this](const std::string& id) { chosen_.push_back(id); };
    model_.updateServerStatus(true, 3847, 3848);
    model_.updateStorageMenu(StorageStats{1536, 2, 1, 0});
    item_->render(model_.snapshot());
    ASSERT_TRUE(pumpUntil([&] { return !watcher_.items().empty(); }));
    registered_ = watcher_.items().front();
  }
  DbusMenuNode menu() {
    auto read = served([&] { return watcher_.readMenu(registered_); });
    EXPECT_TRUE(read) << read.error();
    return read.value_or(DbusMenuNode{});
  }
  void event(int id, const char* name) {
    auto sent = served([&] { return watcher_.sendEvent(registered_, id, name); });
    ASSERT_TRUE(sent) << sent.error();
    pumpUntil([] { return false; }, 50ms);
  }
  /// Waits until the exported menu shows what the model holds now; that menu.
  DbusMenuNode menuOnceItShowsTheModel() {
    const std::string wanted = shapeOf(model_.snapshot().items);
    DbusMenuNode read;
    pumpUntil([&] { return shapeOf(read = menu()) == wanted; }, 10s);
    return read;
  }
  int idOf(const std::string& label) {
    DbusMenuNode root = menu();
    const DbusMenuNode* n = testing::findByLabel(root, label);
    return n ? n->id : -1;
  }

  SniWatcher watcher_;
  StatusMenuModel model_{std::string("1.4.2"), *browserProfileFor(std::nullopt), 3847};
  std::unique_ptr<AppIndicatorStatusItem> item_;
  RegisteredItem registered_;
  int opened_ = 0, closed_ = 0;
  std::vector<std::string> chosen_;
};

TEST_F(StatusItemTest, MenuReadBackMatchesTheModelAndFollowsIt) {
  expectSame(model_.snapshot().items, menu(), "menu");
  auto icon = served([&] { return watcher_.itemProperty(registered_, "IconName"); });
  EXPECT_EQ(icon.value_or(""), "quibex-status");
  auto title = served([&] { return watcher_.itemProperty(registered_, "Title"); });
  EXPECT_EQ(title.value_or(""), "Quibex");

  // The browser submenu changes shape, lines change, check marks come and go.
  model_.updateBrowsersMenu({{MenuBrowserEntry{"Firefox", "firefox", "f1", 3},
                              MenuBrowserEntry{"Chromium", "chrome", "c1", 1}},
                             "f1"});
  HomeHubSettings hub{true, false, true};
  model_.updateHomeHubMenuState(hub, false);
  model_.updateWoLStatus(WakeOnLanStatus{true, "eth0", "AA:BB:CC:00:11:22", ""});
  model_.setCanCheckForUpdates(true);
  item_->render(model_.snapshot());
  expectSame(model_.snapshot().items, menuOnceItShowsTheModel(), "menu after changes");
  icon = served([&] { return watcher_.itemProperty(registered_, "IconName"); });
  EXPECT_EQ(icon.value_or(""), "quibex-status-connected");
  auto description =
      served([&] { return watcher_.itemProperty(registered_, "IconAccessibleDesc"); });
  EXPECT_EQ(description.value_or(""), "Quibex - Connected");

  // And back to none.
  model_.updateBrowsersMenu({});
  item_->render(model_.snapshot());
  expectSame(model_.snapshot().items, menuOnceItShowsTheModel(), "menu after the browsers left");
}

TEST_F(StatusItemTest, OpeningClosingAndChoosingReachTheShell) {
  auto shown = served([&] { return watcher_.aboutToShow(registered_, 0); });
  ASSERT_TRUE(shown) << shown.error();
  event(0, "opened");
  EXPECT_EQ(opened_, 1);  // about-to-show and "opened" are one opening
  event(0, "closed");
  EXPECT_EQ(closed_, 1);

  event(idOf("Restart Server"), "clicked");
  event(idOf("Enable Home Hub Mode"), "clicked");
  EXPECT_THAT(chosen_, ::testing::ElementsAre("restartServer", "toggleHomeHubMode"));
  // The click does not tick the item by itself: the model decides.
  DbusMenuNode afterClicks = menu();
  const DbusMenuNode* hubItem = testing::findByLabel(afterClicks, "Enable Home Hub Mode");
  ASSERT_NE(hubItem, nullptr);
  EXPECT_EQ(hubItem->toggleState, 0);
  // Disabled and informational items choose nothing, and keep their check marks.
  event(idOf("Clients: 0"), "clicked");
  model_.updateBrowsersMenu({{MenuBrowserEntry{"Firefox", "firefox", "f1", 3}}, "f1"});
  item_->render(model_.snapshot());
  menuOnceItShowsTheModel();
  event(idOf("Firefox (3 tabs)"), "clicked");
  EXPECT_EQ(chosen_.size(), 2u);
  DbusMenuNode last = menu();
  const DbusMenuNode* browser = testing::findByLabel(last, "Firefox (3 tabs)");
  ASSERT_NE(browser, nullptr);
  EXPECT_EQ(browser->toggleState, 1);
}

}  // namespace
}  // namespace quibex

namespace quibex {
namespace {

// Where no panel hosts status items (no watcher on this bus), the indicator falls back to a
// tray icon that looks for our icon folder in GTK's search path: the folder is there from the
// start, once however many items are made, and our icon is found by name.
TEST(StatusItemWithoutAPanel, TheTrayIconFallbackFindsTheIconFolder) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  auto occurrences = [] {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
    int found = 0;
    for (gint i = 0; i < count; ++i) found += g_strcmp0(path[i], QUIBEX_ICON_THEME_PATH) == 0;
    g_strfreev(path);
    return found;
  };
  const int before = occurrences();
  auto toplevels = [] {
    GList* list = gtk_window_list_toplevels();
    guint n = g_list_length(list);
    g_list_free(list);
    return n;
  };
  const guint windowsBefore = toplevels();
  AppIndicatorStatusItem first(
      AppIndicatorStatusItem::Options{"quibex-fallback-a", "Quibex", QUIBEX_ICON_THEME_PATH});
  AppIndicatorStatusItem second(
      AppIndicatorStatusItem::Options{"quibex-fallback-b", "Quibex", QUIBEX_ICON_THEME_PATH});
  EXPECT_EQ(occurrences(), before == 0 ? 1 : before);
  EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), "quibex-status"));
  StatusMenuModel model(std::string("1"), *browserProfileFor(std::nullopt), 1);
  first.render(model.snapshot());
  second.render(model.snapshot());
  // The fallback starts a moment after the indicator finds no watcher: each item's tray
  // icon is a window of its own.
  ASSERT_TRUE(pumpUntil([&] { return toplevels() >= windowsBefore + 2; }, 10s));
  EXPECT_EQ(occurrences(), before == 0 ? 1 : before);
}

// The host loads the same code as a module, only when it shows itself.
TEST(DesktopToolkit, LoadsFromItsFolderOrSaysWhyNot) {
  auto toolkit = loadDesktopToolkit(QUIBEX_MODULE_DIR);
  ASSERT_TRUE(toolkit) << toolkit.error();
  auto item = (*toolkit)->createStatusItem(StatusItemOptions{"quibex-module-test", "Quibex", {}});
  ASSERT_NE(item, nullptr);
  item->render(StatusMenuModel(std::string("1"), *browserProfileFor(std::nullopt), 1).snapshot());
  auto missing = loadDesktopToolkit("/nonexistent/quibex");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), ::testing::HasSubstr("libquibex_desktop.so"));
}

}  // namespace
}  // namespace quibex
