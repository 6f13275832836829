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

/// `open`, `relay-token` and `capabilities`, and the host's own options (`--headless`,
/// `--use-installed-version`, URLs). Returns what main() runs when no subcommand was given:
/// the start of the host program (see host.h).
std::function<int()> registerLaunchCommands(CLI::App& app, std::vector<std::string> commandLine);

}  // namespace quibex
