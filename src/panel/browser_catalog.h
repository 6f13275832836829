// The browsers the page may choose for links: the type names the page sends, the
// application name each selects, and the desktop files that application is installed as
// on Linux (none for browsers with no Linux build). Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibex {

struct BrowserEntry {
  std::string type;     ///< "chrome": what setBrowserType accepts (exact, lower case)
  std::string appName;  ///< "Google Chrome"
  std::vector<std::string> desktopIds;
};

const std::vector<BrowserEntry>& browserCatalog();
/// The application name of a browser type; nullopt for anything not in the table.
std::optional<std::string> browserAppNameForType(std::string_view type);
/// The desktop files an application name is installed as (empty when unknown).
std::vector<std::string> desktopIdsForApplication(std::string_view appName);

}  // namespace quibex
