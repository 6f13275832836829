// The browser that hosts the Quibex extension on this desktop: one of the known browsers
// (platform/browsers.h) that has an extension. Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/browsers.h"
#include "platform/status_item.h"

namespace quibex {

using BrowserProfile = BrowserApp;

/// The browser for a setting (QUIBEX_BROWSER); nullopt for a name that is not a browser with
/// an extension. An absent or empty setting is the user's default browser
/// (`defaultBrowserId`, a desktop file id) when it has an extension, else Firefox.
std::optional<BrowserProfile> browserProfileFor(
    std::optional<std::string_view> setting,
    const std::optional<std::string>& defaultBrowserId = std::nullopt);

/// The menu image for a browser `type` of the sidecar's list: "chrome" globe (Chrome),
/// "safari" safari (Safari), "firefox" flame (Firefox), "edge" globe (Edge), else globe
/// (Browser).
MenuImage browserImage(std::string_view type);

}  // namespace quibex
