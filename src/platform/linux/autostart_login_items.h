// LoginItemService as an XDG autostart entry: registering copies the application's desktop
// file (the one `cmake --install` puts in share/applications) to
// $XDG_CONFIG_HOME/autostart/quibex.desktop with its Exec pointed at the program that is
// registering (the running one), so the entry starts this installation whatever the
// desktop file it was copied from names; unregistering removes that copy. An entry the user
// switched off (Hidden=true or X-GNOME-Autostart-enabled=false) counts as disabled, one
// whose program is gone (or not executable) as notFound.
// Main loop only; the files are small and local.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_items.h"

namespace quibex {

class AutostartLoginItems final : public LoginItemService {
 public:
  /// `desktopFiles`: where the application's desktop file may be, first found wins.
  /// `program`: the program the entry starts; by default the running one.
  AutostartLoginItems(std::filesystem::path autostartDirectory,
                      std::vector<std::filesystem::path> desktopFiles,
                      std::filesystem::path program = runningProgram());

  LoginItemStatus status() override;
  tl::expected<void, std::string> registerItem() override;
  tl::expected<void, std::string> unregisterItem() override;

  std::filesystem::path entryPath() const { return autostartDirectory_ / "quibex.desktop"; }

  /// The running program's path (/proc/self/exe; where it was installed, if it has been
  /// replaced since it started); empty when it cannot be read.
  static std::filesystem::path runningProgram();

  /// The program (first word) of a desktop file's Exec value, unescaped and unquoted as
  /// desktop entries are; nullopt when the value is empty or its quoting is broken.
  static std::optional<std::string> execProgram(std::string_view exec);
  /// `program` as the first word of an Exec value: quoted only when it has to be, with the
  /// desktop entry's escapes.
  static std::string execWord(std::string_view program);

 private:
  std::filesystem::path autostartDirectory_;
  std::vector<std::filesystem::path> desktopFiles_;
  std::filesystem::path program_;
};

}  // namespace quibex
