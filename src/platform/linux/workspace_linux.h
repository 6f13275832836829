// Workspace for this desktop, through GIO: addresses open with the user's default handler
// (falling back to xdg-open) or with the program of a desktop file, files are shown in the
// file manager (org.freedesktop.FileManager1, else their folder), settings open in the
// running desktop's own settings program, and named programs start detached. Every
// address and path is handed over as an argument. Outcomes arrive on the GLib main context
// that is current when a call is made (the product's main loop). Main loop only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

typedef struct _GAppLaunchContext GAppLaunchContext;

namespace quibex {

class LinuxWorkspace final : public Workspace {
 public:
  /// A new GAppLaunchContext for each launch (a toolkit's adds startup notification and
  /// activation tokens); without one, GIO's plain context.
  using LaunchContextFactory = std::function<void*()>;

  /// `currentDesktop`: XDG_CURRENT_DESKTOP, to choose the power settings program.
  explicit LinuxWorkspace(std::optional<std::string> currentDesktop = std::nullopt,
                          LaunchContextFactory launchContext = {})
      : currentDesktop_(std::move(currentDesktop)), launchContext_(std::move(launchContext)) {}

  void openUrl(const std::string& url, WorkspaceDone done) override;
  std::optional<std::string> defaultBrowserId() override;
  std::optional<std::string> findApplication(const std::vector<std::string>& desktopIds) override;
  void openURLWithApplication(const std::string& url, const std::string& applicationPath,
                              OpenCompletion done) override;
  void openFolder(const std::filesystem::path& folder, WorkspaceDone done) override;
  void revealInFileManager(const std::string& path) override;
  bool openSettings(SettingsPane pane) override;
  void openPowerSettings(WorkspaceDone done) override;
  void launchProgram(const std::vector<std::string>& programs,
                     const std::vector<std::string>& arguments, WorkspaceDone done) override;
  std::string applicationPath() override;

  /// The power settings commands to try, the running desktop's first.
  static std::vector<std::vector<std::string>> powerSettingsCommands(
      const std::optional<std::string>& currentDesktop);

 private:
  /// A new reference, or null for GIO's plain context.
  GAppLaunchContext* newLaunchContext() const;

  std::optional<std::string> currentDesktop_;
  LaunchContextFactory launchContext_;
};

/// The desktop files that open `pane` on GNOME, KDE, Xfce and MATE, most specific first.
std::vector<std::string> settingsDesktopIds(SettingsPane pane);

}  // namespace quibex
