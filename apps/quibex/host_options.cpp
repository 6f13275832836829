#include "host.h"

#include "overlay/sidecar_overlay.h"

namespace quibex {

void addHostOptions(CLI::App& app, HostOptions& options) {
  app.add_flag("--headless", options.headless, "Supervise the sidecar without any window");
  app.add_flag("--use-installed-version", options.useInstalledVersion,
               "Condemn the running over-the-air bundle and use the installed version");
  app.add_option("urls", options.urls, "quibex:// URLs to open");
}

std::vector<std::string> hostArguments(const HostOptions& options) {
  std::vector<std::string> arguments = {"quibex"};
  if (options.useInstalledVersion)
    arguments.push_back(std::string(SidecarOverlay::useInstalledVersionArgument));
  return arguments;
}

}  // namespace quibex
