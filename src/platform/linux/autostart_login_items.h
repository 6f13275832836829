// LoginItemService as an XDG autostart entry: registering copies the application's desktop
// file (the one `cmake --install` puts in share/applications) to
// $XDG_CONFIG_HOME/autostart/quibex.desktop; unregistering removes that copy. An entry the
// user switched off (Hidden=true or X-GNOME-Autostart-enabled=false) counts as disabled.
// Main loop only; the files are small and local.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/login_items.h"

namespace quibex {

class AutostartLoginItems final : public LoginItemService {
 public:
  /// `desktopFiles`: where the application's desktop file may be, first found wins.
  AutostartLoginItems(std::filesystem::path autostartDirectory,
                      std::vector<std::filesystem::path> desktopFiles);

  LoginItemStatus status() override;
  tl::expected<void, std::string> registerItem() override;
  tl::expected<void, std::string> unregisterItem() override;

  std::filesystem::path entryPath() const { return autostartDirectory_ / "quibex.desktop"; }

 private:
  std::filesystem::path autostartDirectory_;
  std::vector<std::filesystem::path> desktopFiles_;
};

}  // namespace quibex
