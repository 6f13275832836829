// The quibex subcommands. Each registers itself on the top-level CLI::App; its callback
// runs the command and reports a non-zero exit status by throwing CLI::RuntimeError(code),
// which main turns into the process's exit status.
#pragma once

#include <CLI/CLI.hpp>

namespace quibex {

/// `quibex events decode`: what the host makes of a sidecar's output.
void registerEventsCommand(CLI::App& app);

}  // namespace quibex
