// The browser that hosts the Quibex extension on this desktop (Firefox unless configured):
// its names, how to recognise its processes, how to start it and where its extension page
// is. Pure values; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status_item.h"

namespace quibex {

struct BrowserProfile {
  std::string key;          ///< the setting's value: "firefox", "chromium", ...
  std::string displayName;  ///< "Firefox"
  /// The `type` the extension of this browser reports in the sidecar's browser list.
  std::string extensionType;
  std::vector<std::string> processNames;
  std::vector<std::string> programs;  ///< candidates on PATH, first found wins
  std::string extensionPage;          ///< opened in that browser by "Get Quibex for ..."
  friend bool operator==(const BrowserProfile&, const BrowserProfile&) = default;
};

/// The profile for a setting (QUIBEX_BROWSER); nullopt for an unknown name. An absent or
/// empty setting is Firefox.
std::optional<BrowserProfile> browserProfileFor(std::optional<std::string_view> setting);

/// The menu image for a browser `type` of the sidecar's list: "chrome" globe (Chrome),
/// "safari" safari (Safari), "firefox" flame (Firefox), "edge" globe (Edge), else globe
/// (Browser).
MenuImage browserImage(std::string_view type);

}  // namespace quibex
