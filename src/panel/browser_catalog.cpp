#include "panel/browser_catalog.h"

namespace quibex {

const std::vector<BrowserEntry>& browserCatalog() {
  // Distribution packages first, then the Flatpak ids of the same browsers.
  static const std::vector<BrowserEntry> entries = {
      {"chrome", "Google Chrome", {"google-chrome.desktop", "com.google.Chrome.desktop"}},
      {"safari", "Safari", {}},
      {"firefox",
       "Firefox",
       {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"}},
      {"arc", "Arc", {}},
      {"brave", "Brave Browser", {"brave-browser.desktop", "com.brave.Browser.desktop"}},
      {"edge", "Microsoft Edge", {"microsoft-edge.desktop", "com.microsoft.Edge.desktop"}},
      {"opera", "Opera", {"opera.desktop", "com.opera.Opera.desktop"}},
      {"vivaldi", "Vivaldi", {"vivaldi-stable.desktop", "com.vivaldi.Vivaldi.desktop"}},
  };
  return entries;
}

std::optional<std::string> browserAppNameForType(std::string_view type) {
  for (const auto& e : browserCatalog())
    if (e.type == type) return e.appName;
  return std::nullopt;
}

std::vector<std::string> desktopIdsForApplication(std::string_view appName) {
  for (const auto& e : browserCatalog())
    if (e.appName == appName) return e.desktopIds;
  return {};
}

}  // namespace quibex
