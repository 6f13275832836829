// StatusItemRenderer as an Ayatana AppIndicator (a StatusNotifierItem whose GtkMenu is
// exported over dbusmenu). Without a StatusNotifierWatcher on the session bus the indicator
// falls back to an XEmbed tray icon that pops the same menu up; on a Wayland display, which
// has no such tray, it waits for a watcher instead. The menu is built once and
// then kept in step with each snapshot (titles, enabled state, check marks, images); a
// submenu whose items changed is refilled. The menu's opening and closing are seen both
// from the dbusmenu host (about-to-show, "opened"/"closed") and from the GtkMenu itself.
// GTK must be initialised; main loop (GTK's thread) only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/status_item.h"

namespace quibex {

/// Initialises GTK for this process once; false when there is no display to use.
bool initializeGtk();

class AppIndicatorStatusItem final : public StatusItemRenderer {
 public:
  struct Options {
    std::string id = "quibex";
    std::string title = "Quibex";
    /// A folder with an icon theme layout (share/icons) holding the status icons.
    std::optional<std::string> iconThemePath;
  };

  explicit AppIndicatorStatusItem(Options options);
  ~AppIndicatorStatusItem() override;
  AppIndicatorStatusItem(const AppIndicatorStatusItem&) = delete;
  AppIndicatorStatusItem& operator=(const AppIndicatorStatusItem&) = delete;

  void render(const StatusMenuSnapshot& snapshot) override;

  /// Pops the menu up on the screen at (x, y), as the fallback icon would (screenshots).
  void popUpAt(int x, int y);
  void popUp() override;
  /// The icon name the indicator shows for a menu image symbol.
  static std::string iconNameFor(const std::string& symbol);

  struct Impl;

 private:
  /// Puts `folder` in GTK's icon search path once.
  static void addIconFolder(const std::string& folder);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quibex
