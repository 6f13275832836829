// ShellWorkspace for this desktop: addresses and folders open with the user's default handler
// (GIO, falling back to xdg-open), the power settings of the running desktop's own settings
// program, and named programs started detached. Outcomes arrive on the GLib main context
// that is current when a call is made (the product's main loop). Main loop only.
#pragma once

#include <optional>
#include <string>

#include "platform/workspace.h"

namespace quibex {

class LinuxWorkspace final : public ShellWorkspace {
 public:
  /// `currentDesktop`: XDG_CURRENT_DESKTOP, to choose the power settings program.
  explicit LinuxWorkspace(std::optional<std::string> currentDesktop = std::nullopt)
      : currentDesktop_(std::move(currentDesktop)) {}

  void openUrl(const std::string& url, WorkspaceDone done) override;
  void openFolder(const std::filesystem::path& folder, WorkspaceDone done) override;
  void openPowerSettings(WorkspaceDone done) override;
  void launchProgram(const std::vector<std::string>& programs,
                     const std::vector<std::string>& arguments, WorkspaceDone done) override;

  /// The power settings commands to try, the running desktop's first.
  static std::vector<std::vector<std::string>> powerSettingsCommands(
      const std::optional<std::string>& currentDesktop);

 private:
  std::optional<std::string> currentDesktop_;
};

}  // namespace quibex
