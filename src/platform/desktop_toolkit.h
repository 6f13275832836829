// The desktop toolkit: what the host needs only when it shows itself on a display (the
// status item, dialogs and the clipboard). On Linux it lives in a module of its own (GTK
// and the AppIndicator) that the host loads only then, so a headless host and the
// command-line tools start without loading any of it. Main loop only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/status_item.h"

namespace quibex {

struct StatusItemOptions {
  std::string id = "quibex";
  std::string title = "Quibex";
  /// A folder with an icon theme layout (share/icons) holding the status icons.
  std::optional<std::string> iconThemePath;
};

class DesktopToolkit {
 public:
  virtual ~DesktopToolkit() = default;
  virtual std::unique_ptr<StatusItemRenderer> createStatusItem(
      const StatusItemOptions& options) = 0;
  virtual Alerts& alerts() = 0;
  virtual Clipboard& clipboard() = 0;
};

/// The module's file name inside its folder.
inline constexpr const char* desktopToolkitModuleName = "libquibex_desktop.so";
/// The module's entry point: initialises the toolkit and returns a new toolkit, or null
/// with a reason in `error` (for example when there is no display).
using DesktopToolkitFactory = DesktopToolkit* (*)(char* error, std::size_t errorSize);
inline constexpr const char* desktopToolkitFactoryName = "quibex_desktop_toolkit_create";

/// Loads the module from `moduleDirectory` and initialises the toolkit; an error text when
/// the module is missing or the toolkit cannot start. The module stays loaded for the life
/// of the process.
tl::expected<std::unique_ptr<DesktopToolkit>, std::string> loadDesktopToolkit(
    const std::filesystem::path& moduleDirectory);

}  // namespace quibex
