#include "shell/browser_profile.h"

namespace quibex {

std::optional<BrowserProfile> browserProfileFor(std::optional<std::string_view> setting) {
  std::string_view key = setting && !setting->empty() ? *setting : "firefox";
  if (key == "firefox")
    return BrowserProfile{"firefox",
                          "Firefox",
                          "firefox",
                          {"firefox", "firefox-esr", "firefox-bin"},
                          {"firefox", "firefox-esr"},
                          "about:addons"};
  if (key == "chromium")
    return BrowserProfile{"chromium",
                          "Chromium",
                          "chrome",
                          {"chromium", "chromium-browse", "chromium-browser"},
                          {"chromium", "chromium-browser"},
                          "chrome://extensions"};
  if (key == "chrome")
    return BrowserProfile{"chrome",
                          "Google Chrome",
                          "chrome",
                          {"chrome", "google-chrome"},
                          {"google-chrome", "google-chrome-stable"},
                          "chrome://extensions"};
  if (key == "brave")
    return BrowserProfile{"brave",
                          "Brave",
                          "chrome",
                          {"brave", "brave-browser"},
                          {"brave-browser", "brave"},
                          "brave://extensions"};
  if (key == "edge")
    return BrowserProfile{"edge",
                          "Microsoft Edge",
                          "edge",
                          {"msedge", "microsoft-edge"},
                          {"microsoft-edge", "microsoft-edge-stable"},
                          "edge://extensions"};
  return std::nullopt;
}

MenuImage browserImage(std::string_view type) {
  if (type == "chrome") return {"globe", "Chrome"};
  if (type == "safari") return {"safari", "Safari"};
  if (type == "firefox") return {"flame", "Firefox"};
  if (type == "edge") return {"globe", "Edge"};
  return {"globe", "Browser"};
}

}  // namespace quibex
