// quibex-host and quibex-desktop: the host programs `quibex` starts (see host.h). They take
// the host's options, and carry out the one-shot commands `quibex` hands them (those that
// need the host's libraries).
#include <csignal>

#include <CLI/CLI.hpp>

#include <array>
#include <iostream>

#include "commands.h"
#include "host.h"
#include "sidecar/relay_auth.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Quibex: the desktop AI-assistant host (started by quibex)"};
  app.set_version_flag("--version", std::string("quibex ") + QUIBEX_VERSION);
  app.require_subcommand(0, 1);
  quibex::HostOptions options;
  quibex::addHostOptions(app, options);
  // The one-shot commands `quibex` hands over because they need this program's libraries.
  quibex::registerEventsCommand(app);
  auto* token =
      app.add_subcommand("relay-token", "Print the relay token for a secret, user and e-mail");
  std::array<std::string, 3> tokenArgs;
  token->add_option("secret", tokenArgs[0], "Relay session secret")->required();
  token->add_option("user", tokenArgs[1], "User identifier")->required();
  token->add_option("email", tokenArgs[2], "E-mail address")->required();
  token->callback([&tokenArgs] {
    std::cout << quibex::RelayAuth::token(tokenArgs[0], tokenArgs[1], tokenArgs[2]) << "\n";
  });
  CLI11_PARSE(app, argc, argv);
  if (!app.get_subcommands().empty()) return 0;
  return quibex::runHost(options, quibex::hostArguments(options));
}
