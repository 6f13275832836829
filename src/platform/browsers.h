// The web browsers Quibex knows on this desktop, in one list: the type names the page and
// the QUIBEX_BROWSER setting use, the application's name, the desktop files it is installed
// as (distribution packages first, then Flatpak ids), how its processes are named and
// started, and where its extension page is (for the browsers with a Quibex extension).
// Pure values; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibex {

struct BrowserApp {
  std::string type;         ///< "chrome": what the page and the setting name it (lower case)
  std::string appName;      ///< "Google Chrome": the application
  std::string displayName;  ///< "Chrome": in menus and log lines
  std::vector<std::string> desktopIds;  ///< empty for a browser with no Linux build
  /// The `type` the extension of this browser reports in the sidecar's browser list.
  std::string extensionType;
  std::vector<std::string> processNames;
  std::vector<std::string> programs;  ///< candidates on PATH, first found wins
  /// Opened in that browser by "Get Quibex for ..."; empty where the extension is not offered.
  std::string extensionPage;
  friend bool operator==(const BrowserApp&, const BrowserApp&) = default;
};

const std::vector<BrowserApp>& browserCatalog();

/// The browser of a type name (exact, lower case); null for anything not in the list.
const BrowserApp* browserForType(std::string_view type);
/// The browser with this application name; null when unknown.
const BrowserApp* browserForApplication(std::string_view appName);
/// The browser installed as this desktop file ("firefox-esr.desktop"); null when unknown.
const BrowserApp* browserForDesktopId(std::string_view desktopId);

}  // namespace quibex
