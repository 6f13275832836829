// The status-area item and its menu as data, and the renderer that shows them. The shell
// owns the menu's model and hands the renderer a complete snapshot after each change; the
// renderer shows it (an Ayatana AppIndicator with its menu exported over dbusmenu on Linux)
// and reports the menu opening and closing and the item the user chose. Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quibex {

/// A named image: a symbol name of the menu's own vocabulary ("globe", "flame", ...) and
/// the text read out for it.
struct MenuImage {
  std::string symbol;
  std::string description;
  friend bool operator==(const MenuImage&, const MenuImage&) = default;
};

struct KeyEquivalent {
  std::string key;  ///< empty: none
  bool shift = false;
  bool option = false;  ///< Alt
  friend bool operator==(const KeyEquivalent&, const KeyEquivalent&) = default;
};

struct MenuEntry {
  /// Stable identifier; items with an action use the action's name. Empty for separators.
  std::string id;
  bool separator = false;
  std::string title;
  bool enabled = false;
  /// May carry a check mark (rendered as a check item even while unchecked).
  bool checkable = false;
  bool checked = false;
  std::optional<MenuImage> image;
  KeyEquivalent key;
  bool hasSubmenu = false;
  std::vector<MenuEntry> submenu;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;

  static MenuEntry makeSeparator() {
    MenuEntry e;
    e.separator = true;
    return e;
  }
};

struct StatusMenuSnapshot {
  MenuImage statusImage;
  std::vector<MenuEntry> items;
  friend bool operator==(const StatusMenuSnapshot&, const StatusMenuSnapshot&) = default;
};

class StatusItemRenderer {
 public:
  virtual ~StatusItemRenderer() = default;
  /// Shows the snapshot, replacing what was shown.
  virtual void render(const StatusMenuSnapshot& snapshot) = 0;

  /// Opens the menu at the pointer, for a click elsewhere (the panel's title bar where no
  /// desktop panel shows the item).
  virtual void popUp() {}

  /// Whether a desktop panel shows the item, each time that changes.
  std::function<void(bool shown)> onShownByDesktopChanged;

  /// The menu is about to open / has closed; the user chose the item with this id.
  std::function<void()> onMenuWillOpen;
  std::function<void()> onMenuDidClose;
  std::function<void(const std::string& id)> onActivate;
};

}  // namespace quibex
