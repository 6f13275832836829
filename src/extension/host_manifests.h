// The native-messaging host manifests that let Firefox, Chromium and Chrome start
// quibex-extension-host for our extension: what each holds and where each browser looks
// for it in the user's home. Used by the `install-manifests` command on its one thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "base/xdg_paths.h"

namespace quibex::extension {

/// The name the browsers know the host by (also the manifests' file name without ".json").
inline constexpr std::string_view kNativeHostName = "ai.quibex.extension_host";

struct ManifestOptions {
  /// Firefox add-on ids ("name@example.com" or "{uuid}").
  std::vector<std::string> firefoxIds;
  /// Chromium-family extension ids (32 letters a-p) or their "chrome-extension://ID/" origins.
  std::vector<std::string> chromiumIds;
  /// Absolute path of the host program the browsers start.
  std::filesystem::path hostPath;
};

struct WrittenManifest {
  std::string browser;  ///< "Firefox", "Chromium" or "Chrome"
  std::filesystem::path path;
};

/// The origin for a Chromium extension id or origin; an error text names what is wrong.
tl::expected<std::string, std::string> chromiumOrigin(std::string_view idOrOrigin);
/// Accepts Firefox add-on ids: "{uuid}" or "name@domain", printable, without spaces.
tl::expected<std::string, std::string> firefoxId(std::string_view id);

Json firefoxManifest(const std::filesystem::path& hostPath, const std::vector<std::string>& ids);
Json chromiumManifest(const std::filesystem::path& hostPath,
                      const std::vector<std::string>& origins);

/// Validates every option first, then writes (durably) the Firefox manifest when Firefox
/// ids are given and the Chromium and Chrome manifests when Chromium ids are given. Nothing
/// is written when any option is invalid or none is given.
tl::expected<std::vector<WrittenManifest>, std::string> installManifests(
    const XdgPaths& paths, const ManifestOptions& options);

}  // namespace quibex::extension
