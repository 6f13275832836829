// A StatusNotifierWatcher for tests, standing in for the desktop's panel on a private
// session bus: it owns org.kde.StatusNotifierWatcher, accepts item registrations, reports
// a host as present, and reads an item's properties and its menu back over dbusmenu
// (GetLayout, Event, AboutToShow) the way a panel does. It serves from its own thread and
// connection; the reading calls block the calling thread, so a test whose item lives in
// its own process calls them from another thread while it keeps its main loop turning.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quibex::testing {

struct DbusMenuNode {
  int id = 0;
  std::string type;  ///< "separator" or empty (a standard item)
  std::string label;
  bool enabled = true;
  bool visible = true;
  std::string toggleType;  ///< "checkmark", "radio" or empty
  int toggleState = -1;    ///< 1 on, 0 off, -1 none
  std::string iconName;
  std::string accessibleDesc;
  std::string childrenDisplay;  ///< "submenu" for items with children
  /// Key combinations, each its modifiers ("Control", "Shift", "Alt", "Super") then the
  /// key's name; empty when none.
  std::vector<std::vector<std::string>> shortcut;
  std::vector<DbusMenuNode> children;
};

struct RegisteredItem {
  std::string busName;  ///< the registering connection
  std::string path;     ///< the item's object path
};

class SniWatcher {
 public:
  SniWatcher();
  ~SniWatcher();
  SniWatcher(const SniWatcher&) = delete;
  SniWatcher& operator=(const SniWatcher&) = delete;

  /// True once the watcher owns its name on the session bus.
  bool ok() const;
  /// Items registered so far, in order.
  std::vector<RegisteredItem> items() const;

  /// A string property of the item (IconName, Title, Status, IconAccessibleDesc, ...).
  tl::expected<std::string, std::string> itemProperty(const RegisteredItem& item,
                                                      const std::string& name);
  /// The whole menu tree (GetLayout of item 0, all levels, all properties).
  tl::expected<DbusMenuNode, std::string> readMenu(const RegisteredItem& item);
  /// Event(id, eventId, "", 0): "opened", "closed" or "clicked".
  tl::expected<void, std::string> sendEvent(const RegisteredItem& item, int id,
                                            const std::string& eventId);
  tl::expected<void, std::string> aboutToShow(const RegisteredItem& item, int id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The node whose label is `label`, searched depth first; null when absent.
const DbusMenuNode* findByLabel(const DbusMenuNode& root, const std::string& label);

}  // namespace quibex::testing
