// Handing things to the desktop: opening an address with its default application or with a
// chosen one, showing a folder or a file in the file manager, opening this desktop's
// settings and starting a named program. Addresses and paths go to the other program as
// arguments, never through a shell. Calls with `done` return at once; `done` runs once on
// the main loop with the outcome (an error text for the log), possibly before the call
// returns. Main loop only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

using WorkspaceOutcome = tl::expected<void, std::string>;
using WorkspaceDone = std::function<void(WorkspaceOutcome)>;

enum class SettingsPane { accessibility, inputMonitoring, privacy };

class Workspace {
 public:
  virtual ~Workspace() = default;
  /// Opens `url` with the user's default handler for its scheme. `done` may be empty.
  virtual void openUrl(const std::string& url, WorkspaceDone done) = 0;
  /// The desktop file id ("firefox-esr.desktop") of the user's default web browser (the
  /// handler of https addresses), if one is set.
  virtual std::optional<std::string> defaultBrowserId() = 0;
  /// The desktop file of the first of `desktopIds` that is installed.
  virtual std::optional<std::string> findApplication(
      const std::vector<std::string>& desktopIds) = 0;
  /// Called once: the opened application's name, or the launch error.
  using OpenCompletion =
      std::function<void(std::optional<std::string> appName, std::optional<std::string> error)>;
  /// Opens `url` with the application of the desktop file `applicationPath`.
  virtual void openURLWithApplication(const std::string& url, const std::string& applicationPath,
                                      OpenCompletion done) = 0;
  /// Shows the folder in the file manager.
  virtual void openFolder(const std::filesystem::path& folder, WorkspaceDone done) = 0;
  /// Shows `path` in the file manager, selected where the file manager can do that.
  virtual void revealInFileManager(const std::string& path) = 0;
  /// Opens this desktop's settings for `pane`; false when no settings program is found.
  virtual bool openSettings(SettingsPane pane) = 0;
  /// Opens this desktop's power (energy) settings.
  virtual void openPowerSettings(WorkspaceDone done) = 0;
  /// Starts the first of `programs` found on PATH with `arguments`, detached.
  virtual void launchProgram(const std::vector<std::string>& programs,
                             const std::vector<std::string>& arguments, WorkspaceDone done) = 0;
  /// The installed program's own path.
  virtual std::string applicationPath() = 0;
};

}  // namespace quibex
