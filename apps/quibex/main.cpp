// quibex: the operator's command line, and the start of the desktop host (see host.h).
#include <csignal>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "commands.h"

int main(int argc, char** argv) {
  // The version is what scripts and packaging ask most: answered before anything is built.
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("quibex " QUIBEX_VERSION);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Quibex: desktop AI-assistant host and its diagnostic commands"};
  app.set_version_flag("--version", std::string("quibex ") + QUIBEX_VERSION);
  app.require_subcommand(0, 1);
  quibex::registerOverlayCommand(app);
  std::function<int()> startHost =
      quibex::registerLaunchCommands(app, std::vector<std::string>(argv, argv + argc));
  CLI11_PARSE(app, argc, argv);
  if (app.get_subcommands().empty()) return startHost();
  return 0;
}
