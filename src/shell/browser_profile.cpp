#include "shell/browser_profile.h"

namespace quibex {

std::optional<BrowserProfile> browserProfileFor(
    std::optional<std::string_view> setting, const std::optional<std::string>& defaultBrowserId) {
  auto withExtension = [](const BrowserApp* browser) -> std::optional<BrowserProfile> {
    if (!browser || browser->extensionPage.empty()) return std::nullopt;
    return *browser;
  };
  if (setting && !setting->empty()) return withExtension(browserForType(*setting));
  if (defaultBrowserId)
    if (auto browser = withExtension(browserForDesktopId(*defaultBrowserId))) return browser;
  return withExtension(browserForType("firefox"));
}

MenuImage browserImage(std::string_view type) {
  if (type == "chrome") return {"globe", "Chrome"};
  if (type == "safari") return {"safari", "Safari"};
  if (type == "firefox") return {"flame", "Firefox"};
  if (type == "edge") return {"globe", "Edge"};
  return {"globe", "Browser"};
}

}  // namespace quibex
