#include "platform/browsers.h"

#include <algorithm>

namespace quibex {

const std::vector<BrowserApp>& browserCatalog() {
  static const std::vector<BrowserApp> entries = {
      {"firefox",
       "Firefox",
       "Firefox",
       {"firefox.desktop", "firefox-esr.desktop", "org.mozilla.firefox.desktop"},
       "firefox",
       {"firefox", "firefox-esr", "firefox-bin"},
       {"firefox", "firefox-esr"},
       "about:addons"},
      {"chromium",
       "Chromium",
       "Chromium",
       {"chromium.desktop", "chromium-browser.desktop", "org.chromium.Chromium.desktop"},
       "chrome",
       {"chromium", "chromium-browse", "chromium-browser"},
       {"chromium", "chromium-browser"},
       "chrome://extensions"},
      {"chrome",
       "Google Chrome",
       "Google Chrome",
       {"google-chrome.desktop", "com.google.Chrome.desktop"},
       "chrome",
       {"chrome", "google-chrome"},
       {"google-chrome", "google-chrome-stable"},
       "chrome://extensions"},
      {"brave",
       "Brave Browser",
       "Brave",
       {"brave-browser.desktop", "com.brave.Browser.desktop"},
       "chrome",
       {"brave", "brave-browser"},
       {"brave-browser", "brave"},
       "brave://extensions"},
      {"edge",
       "Microsoft Edge",
       "Microsoft Edge",
       {"microsoft-edge.desktop", "com.microsoft.Edge.desktop"},
       "edge",
       {"msedge", "microsoft-edge"},
       {"microsoft-edge", "microsoft-edge-stable"},
       "edge://extensions"},
      {"opera",
       "Opera",
       "Opera",
       {"opera.desktop", "com.opera.Opera.desktop"},
       "chrome",
       {"opera"},
       {"opera"},
       ""},
      {"vivaldi",
       "Vivaldi",
       "Vivaldi",
       {"vivaldi-stable.desktop", "com.vivaldi.Vivaldi.desktop"},
       "chrome",
       {"vivaldi-bin", "vivaldi"},
       {"vivaldi", "vivaldi-stable"},
       ""},
      // Named by pages written for other desktops; no Linux build.
      {"safari", "Safari", "Safari", {}, "safari", {}, {}, ""},
      {"arc", "Arc", "Arc", {}, "chrome", {}, {}, ""},
  };
  return entries;
}

namespace {
template <typename Match>
const BrowserApp* find(Match match) {
  const auto& all = browserCatalog();
  auto it = std::find_if(all.begin(), all.end(), match);
  return it == all.end() ? nullptr : &*it;
}
}  // namespace

const BrowserApp* browserForType(std::string_view type) {
  return find([&](const BrowserApp& b) { return b.type == type; });
}

const BrowserApp* browserForApplication(std::string_view appName) {
  return find([&](const BrowserApp& b) { return b.appName == appName; });
}

const BrowserApp* browserForDesktopId(std::string_view desktopId) {
  return find([&](const BrowserApp& b) {
    return std::find(b.desktopIds.begin(), b.desktopIds.end(), desktopId) != b.desktopIds.end();
  });
}

}  // namespace quibex
