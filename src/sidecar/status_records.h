// The records the sidecar reports in its STATUS, SYNC_STATUS and MCP_SERVERS events, the
// bridge surface the host offers the page, and the server manager's start failures.
// Plain values: decoding fails as a whole when a required member is missing or of the
// wrong JSON type; optional members may be missing or null; other members are ignored.
// Encoding writes members in declaration order and leaves absent optionals out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/json.h"

namespace quibex {

using OrderedJson = nlohmann::ordered_json;

struct ServerStatus {
  bool isRunning = false;
  bool extensionConnected = false;
  std::int64_t clientCount = 0;
  bool httpsEnabled = false;
  std::optional<std::int64_t> httpsPort;
  std::optional<std::string> certFingerprint;

  /// The error names the offending member.
  static tl::expected<ServerStatus, std::string> decode(const Json& object);
  OrderedJson encode() const;
  bool operator==(const ServerStatus&) const = default;
};

struct SyncStatus {
  std::optional<std::string> extensionBuild;
  std::int64_t lastSyncTimestamp = 0;
  std::int64_t threadsCount = 0;
  std::int64_t skillsCount = 0;
  std::int64_t attachmentsCount = 0;
  bool hasSettings = false;
  bool hasUIAssets = false;
  bool hasAgentBundle = false;
  std::optional<std::string> uiAssetsVersion;
  std::optional<std::string> agentBundleVersion;

  static tl::expected<SyncStatus, std::string> decode(const Json& object);
  OrderedJson encode() const;
  bool operator==(const SyncStatus&) const = default;
};

struct MCPServerInfo {
  std::string id;
  bool running = false;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> startedAt;

  static tl::expected<MCPServerInfo, std::string> decode(const Json& object);
  OrderedJson encode() const;
  bool operator==(const MCPServerInfo&) const = default;
};

/// The native bridge surface the side panel exposes to the page. Empty until the panel
/// declares it at start-up.
struct ShellSurface {
  std::map<std::string, std::set<std::string>> channels;  ///< gated channel -> its actions
  std::vector<std::string> bareChannels;
  std::vector<std::string> callbacks;
  std::vector<std::string> globals;
  bool operator==(const ShellSurface&) const = default;
};

/// Why the server manager could not start the sidecar.
struct ServerManagerError {
  enum class Kind { bundleNotFound, nodeNotFound, startFailed };
  Kind kind;
  std::string payload;  ///< missing file name, checked Node.js path, or the launch failure

  static ServerManagerError bundleNotFound(std::string file) {
    return {Kind::bundleNotFound, std::move(file)};
  }
  static ServerManagerError nodeNotFound(std::string path) {
    return {Kind::nodeNotFound, std::move(path)};
  }
  static ServerManagerError startFailed(std::string reason) {
    return {Kind::startFailed, std::move(reason)};
  }
  /// The text the shell shows in its "Server Error" alert.
  std::string localizedDescription() const;
  bool operator==(const ServerManagerError&) const = default;
};

}  // namespace quibex
