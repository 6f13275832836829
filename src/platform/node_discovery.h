// Finds the Node.js executable the sidecar runs on. A pure function over an injected
// existence check and environment, so every branch is testable with fixture tables; the
// server manager calls it once and keeps the answer. Safe on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/environment.h"

namespace quibex {

/// True when a file system entry exists at the path (executability is not checked).
using PathExists = std::function<bool(const std::string& path)>;

/// The real check (std::filesystem::exists, no exceptions).
PathExists realPathExists();

struct NodeDiscovery {
  enum class Source { override, bundled, system, fallback };
  std::string path;
  Source source = Source::fallback;
  /// The application-log line that goes with the choice, when there is one.
  std::optional<std::string> logLine;
};

/// First match wins: `overridePath` (unchecked), else a non-empty QUIBEX_NODE_PATH
/// (unchecked), else resources/node/bin/node, else /usr/local/bin/node, /usr/bin/node,
/// else the absolute directories of PATH in order; when nothing exists, /usr/local/bin/node
/// (the launch then fails with "node not found" for it).
NodeDiscovery discoverNode(const std::optional<std::string>& overridePath,
                           const std::optional<std::filesystem::path>& resourcesDir,
                           const EnvLookup& env, const PathExists& exists);

}  // namespace quibex
