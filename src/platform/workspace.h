// Handing things to the desktop: opening an address with its default application, opening
// a folder in the file manager, opening the power settings and starting a named program.
// Each call returns at once; `done` runs once on the main loop with the outcome (an error
// text for the log), possibly before the call returns. Main loop only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

using WorkspaceOutcome = tl::expected<void, std::string>;
using WorkspaceDone = std::function<void(WorkspaceOutcome)>;

class ShellWorkspace {
 public:
  virtual ~ShellWorkspace() = default;
  /// Opens `url` with the user's default handler for its scheme.
  virtual void openUrl(const std::string& url, WorkspaceDone done) = 0;
  /// Shows the folder in the file manager.
  virtual void openFolder(const std::filesystem::path& folder, WorkspaceDone done) = 0;
  /// Opens this desktop's power (energy) settings.
  virtual void openPowerSettings(WorkspaceDone done) = 0;
  /// Starts the first of `programs` found on PATH with `arguments`, detached.
  virtual void launchProgram(const std::vector<std::string>& programs,
                             const std::vector<std::string>& arguments, WorkspaceDone done) = 0;
};

}  // namespace quibex
