// quibex-host and quibex-desktop: the host programs `quibex` starts (see host.h). They take
// the host's options only; the one-shot commands are `quibex`'s.
#include <csignal>

#include <CLI/CLI.hpp>

#include "host.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Quibex: the desktop AI-assistant host (started by quibex)"};
  app.set_version_flag("--version", std::string("quibex ") + QUIBEX_VERSION);
  quibex::HostOptions options;
  quibex::addHostOptions(app, options);
  CLI11_PARSE(app, argc, argv);
  return quibex::runHost(options, quibex::hostArguments(options));
}
