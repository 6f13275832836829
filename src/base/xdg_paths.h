// The XDG base directories the programs keep their files in. Values come from an
// EnvLookup so tests point them at temporary folders. Pure; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/environment.h"

namespace quibex {

struct XdgPaths {
  std::filesystem::path home;
  std::filesystem::path dataHome;    ///< $XDG_DATA_HOME or ~/.local/share
  std::filesystem::path configHome;  ///< $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path stateHome;   ///< $XDG_STATE_HOME or ~/.local/state
  std::filesystem::path cacheHome;   ///< $XDG_CACHE_HOME or ~/.cache
  /// $XDG_RUNTIME_DIR; nullopt when unset (the caller picks a private fallback).
  std::optional<std::filesystem::path> runtimeDir;

  /// Relative values are ignored as the XDG rules say. HOME falls back to the password
  /// database, then to "/".
  static XdgPaths fromEnvironment(const EnvLookup& env);
};

}  // namespace quibex
