#include "platform/node_discovery.h"

#include <array>
#include <string_view>
#include <system_error>

namespace quibex {

PathExists realPathExists() {
  return [](const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
  };
}

NodeDiscovery discoverNode(const std::optional<std::string>& overridePath,
                           const std::optional<std::filesystem::path>& resourcesDir,
                           const EnvLookup& env, const PathExists& exists) {
  using Source = NodeDiscovery::Source;
  if (overridePath) return {*overridePath, Source::override, std::nullopt};
  if (auto fromEnv = env("QUIBEX_NODE_PATH"); fromEnv && !fromEnv->empty()) {
    return {*fromEnv, Source::override, std::nullopt};
  }
  if (resourcesDir) {
    std::string bundled = (*resourcesDir / "node/bin/node").string();
    if (exists(bundled)) {
      return {bundled, Source::bundled, "[ServerManager] Using bundled Node.js: " + bundled};
    }
  }
  constexpr std::array<std::string_view, 2> kSystem = {"/usr/local/bin/node", "/usr/bin/node"};
  for (std::string_view candidate : kSystem) {
    std::string path(candidate);
    if (exists(path)) {
      return {path, Source::system, "[ServerManager] Using system Node.js: " + path};
    }
  }
  // PATH entries that are not absolute would make the choice depend on the host's working
  // directory; they are skipped.
  if (auto searchPath = env("PATH")) {
    std::string_view rest = *searchPath;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && dir.front() == '/') {
        std::string path = (std::filesystem::path(dir) / "node").string();
        if (exists(path)) {
          return {path, Source::system, "[ServerManager] Using system Node.js: " + path};
        }
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return {std::string(kSystem[0]), Source::fallback, std::nullopt};
}

}  // namespace quibex
