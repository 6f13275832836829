// The host: `quibex` without a subcommand. The `quibex` program itself stays small (its
// one-shot commands load no toolkit); it replaces itself (exec, same process) with one of
// two host programs installed beside its modules:
//   quibex-desktop  the side panel, dictation and the status item, when a display is usable
//   quibex-host     the sidecar's supervision alone, for --headless or without a display
// Both run the same composition (host_command.cpp); only the desktop half differs.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace quibex {

struct HostOptions {
  bool headless = false;
  bool useInstalledVersion = false;
  std::vector<std::string> urls;
};

/// The host's own options, shared by `quibex` and the host programs.
void addHostOptions(CLI::App& app, HostOptions& options);

/// The host's main. `arguments` are what the sidecar's launch names the host with.
int runHost(const HostOptions& options, const std::vector<std::string>& arguments);

/// The arguments the sidecar's launch names the host with, from its options.
std::vector<std::string> hostArguments(const HostOptions& options);

}  // namespace quibex
