// Where the parts of an installation are, found from the running program: the same
// relative places in the build tree and in an installed prefix.
#pragma once

#include <filesystem>
#include <optional>

#include "base/environment.h"

namespace quibex {

/// The folder of the `quibex` program.
std::filesystem::path binDirectory();

/// The folder of the modules and the host programs (lib/quibex, or its multiarch form).
std::filesystem::path moduleDirectory();

/// The `quibex` program that users and the desktop start (what a login item runs).
std::filesystem::path launcherProgram();

/// The packaged resources: QUIBEX_RESOURCES_DIR, else share/quibex beside the bin folder.
std::optional<std::filesystem::path> packagedResourcesDirectory(const EnvLookup& env);

}  // namespace quibex
