// The quibex subcommands. Each registers itself on the top-level CLI::App; its callback
// runs the command and reports a non-zero exit status by throwing CLI::RuntimeError(code),
// which main turns into the process's exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <optional>

#include "base/environment.h"

namespace quibex {

/// `quibex events decode`: what the host makes of a sidecar's output.
void registerEventsCommand(CLI::App& app);

/// `quibex overlay explain|resolve|use-installed`.
void registerOverlayCommand(CLI::App& app);

/// The host's own options (`--headless`, `--use-installed-version`, URLs) and the commands
/// that share its wiring (`open`, `relay-token`, `capabilities`). Returns the host's main,
/// which main() runs when no subcommand was given.
std::function<int()> registerHostCommands(CLI::App& app);

/// The packaged resources: QUIBEX_RESOURCES_DIR, else ../share/quibex beside the program.
std::optional<std::filesystem::path> packagedResourcesDirectory(const EnvLookup& env);

}  // namespace quibex
