// `quibex overlay explain|resolve|use-installed`: the overlay's launch decision as the
// operator sees it, on the same code and host facts the running host uses.
#include <iostream>

#include "base/environment.h"
#include "base/xdg_paths.h"
#include "commands.h"
#include "logs/log_manager.h"
#include "logs/log_manager_logger.h"
#include "overlay/overlay_command.h"
#include "overlay/sidecar_overlay.h"
#include "program_layout.h"
#include "sidecar/host_facts.h"

namespace quibex {

void registerOverlayCommand(CLI::App& app) {
  auto* overlay = app.add_subcommand(
      "overlay", "Explain or take the over-the-air launch decision: explain|resolve|use-installed");
  overlay->prefix_command();
  overlay->callback([overlay] {
    std::vector<std::string> args = overlay->remaining();
    EnvLookup env = processEnvironment();
    OverlayCommandContext context;
    HostFacts facts =
        hostFactsOf(SidecarOverlay::hostPlatform, ShellSurface{}, nullptr, currentRuntimeFacts());
    context.platform = facts.platform;
    context.nativeList = facts.capabilities;
    context.runtimeVersions = facts.runtimeVersions;
    if (auto ui = env("QUIBEX_UI_DIST"); ui && !ui->empty()) {
      context.defaultUiDist = *ui;
    } else if (auto res = packagedResourcesDirectory(env)) {
      context.defaultUiDist = (*res / "ui-dist").string();
    }
    // Writes and condemnations are recorded in the application log like the host's own.
    LogManager logs(LogSettings::defaults(env));
    LogManagerLogger logger(logs);
    DurableOverlayWriter writer;
    int status = runOverlayCommand(args, std::cout, std::cerr, context, logger, writer);
    logs.flush();
    if (status != 0) throw CLI::RuntimeError(status);
  });
}

}  // namespace quibex
