// The browser extension's native half, independent of how messages arrive: one native
// message (a JSON object) in, one reply object out, by way of at most one HTTP call on
// the sidecar's browser API. Built once by the host's composition root; handleMessage may
// run on several threads at once (the only shared state is the stored browser identifier,
// whose reads and writes each hold a lock; the last write wins).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/logger.h"
#include "base/user_defaults.h"
#include "extension/http_client.h"

namespace quibex::extension {

/// Where the sidecar's browser API is reached unless QUIBEX_EXTENSION_BASE_URL says otherwise.
inline constexpr std::string_view kDefaultBaseUrl = "http://localhost:3847";
/// The user-defaults key of the stable browser identifier.
inline constexpr std::string_view kStableBrowserIdKey = "quibex.safari.stableBrowserId";
inline constexpr std::string_view kFallbackIdPrefix = "safari-fallback-";
inline constexpr std::string_view kNativeIdPrefix = "safari-native-";

/// True when `id` may stand as one segment of a URL path: letters, digits, "-", "_", ".",
/// "~" only, and neither empty nor "." nor "..". Any other identifier could address a
/// different endpoint of the sidecar.
bool isSafePathIdentifier(std::string_view id);

class SafariWebExtensionHandler {
 public:
  /// `defaults` holds the stable browser identifier; `baseUrl` has no trailing slash.
  SafariWebExtensionHandler(HttpClient& http, UserDefaults& defaults, std::string baseUrl,
                            Logger& logger);

  /// Dispatches on the message's `type`. Always returns a JSON object.
  Json handleMessage(const Json& message);

  /// The identifier to register with, given the message's `browserId` (nullopt when absent
  /// or not a string). Stores a new or replacing identifier before returning it.
  std::string resolveStableBrowserId(const std::optional<std::string>& given);

 private:
  Json handleRegister(const Json& message);
  Json handlePoll(const Json& message);
  Json handleResponse(const Json& message);
  Json handleEvent(const Json& message);
  Json handleDisconnect(const Json& message);
  Json handleGetStatus(const Json& message);

  Json postBrowserJSON(const std::string& id, std::string_view rest, const Json& body);
  Json getBrowserJSON(const std::string& id, std::string_view rest);
  Json postJSON(const std::string& path, const Json& body);
  Json getJSON(const std::string& path);
  Json executeRequest(const std::string& path, const HttpRequest& request);

  std::optional<std::string> storedId();
  void storeId(const std::string& id);

  HttpClient& http_;
  UserDefaults& defaults_;
  std::mutex defaultsMutex_;
  std::string baseUrl_;
  Logger& logger_;
};

}  // namespace quibex::extension
