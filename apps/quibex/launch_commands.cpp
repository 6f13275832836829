// `quibex`'s own commands: hand URLs to the running instance, the relay token, the
// capability list, and the start of the host program. Nothing here links a toolkit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "base/environment.h"
#include "base/xdg_paths.h"
#include "commands.h"
#include "host.h"
#include "overlay/sidecar_overlay.h"
#include "platform/display_session.h"
#include "platform/linux/processes/single_instance_linux.h"
#include "program_layout.h"
#include "shell/url_routing.h"
#include "sidecar/host_facts.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

// Replaces this process with one of the host programs, with the same arguments. Returns
// (an exit status) only when it could not.
int replaceWithProgram(const char* name, std::vector<std::string> commandLine) {
  fs::path program = moduleDirectory() / name;
  if (commandLine.empty()) commandLine.push_back("quibex");
  commandLine[0] = program.string();
  std::vector<char*> argv;
  for (auto& argument : commandLine) argv.push_back(argument.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  int error = errno;
  std::cerr << "quibex: cannot start " << program.string() << ": " << std::strerror(error) << "\n";
  return 1;
}

// The host program that fits the session: the desktop one when a display is there to use,
// else the headless one.
int startHostProgram(const HostOptions& options, std::vector<std::string> commandLine) {
  DisplaySession session = detectDisplaySession(processEnvironment());
  bool desktop = !options.headless && session.kind != DisplaySessionKind::none;
  return replaceWithProgram(desktop ? "quibex-desktop" : "quibex-host", std::move(commandLine));
}

}  // namespace

std::function<int()> registerLaunchCommands(CLI::App& app, std::vector<std::string> commandLine) {
  auto options = std::make_shared<HostOptions>();
  addHostOptions(app, *options);

  auto* open = app.add_subcommand("open", "Hand quibex:// URLs to the running instance");
  auto urls = std::make_shared<std::vector<std::string>>();
  open->add_option("urls", *urls, "URLs")->required();
  open->callback([urls] {
    EnvLookup env = processEnvironment();
    XdgPaths xdg = XdgPaths::fromEnvironment(env);
    auto dir = instanceRuntimeDirectory(xdg.runtimeDir, fs::temp_directory_path());
    if (!dir) {
      std::cerr << "quibex open: " << dir.error().description << "\n";
      throw CLI::RuntimeError(1);
    }
    auto handed = quibexUrlArguments(*urls);
    for (const auto& url : *urls)
      if (std::find(handed.begin(), handed.end(), url) == handed.end())
        std::cerr << "quibex open: not a quibex:// URL, skipped: " << escapeForLog(url, false)
                  << "\n";
    if (handed.empty()) {
      std::cerr << "quibex open: nothing to open\n";
      throw CLI::RuntimeError(1);
    }
    LinuxSingleInstance instance(*dir);
    auto r = instance.handOver(handed);
    if (!r) {
      std::cerr << "quibex open: " << r.error().description << "\n";
      throw CLI::RuntimeError(1);
    }
  });

  // Commands for the running instance, for desktops where a key is bound to a command.
  auto sendToInstance = [](const char* name, InstanceCommand command) {
    EnvLookup env = processEnvironment();
    XdgPaths xdg = XdgPaths::fromEnvironment(env);
    auto dir = instanceRuntimeDirectory(xdg.runtimeDir, fs::temp_directory_path());
    if (!dir) {
      std::cerr << "quibex " << name << ": " << dir.error().description << "\n";
      throw CLI::RuntimeError(1);
    }
    LinuxSingleInstance instance(*dir);
    auto sent = instance.sendCommand(command);
    if (sent) return;
    if (sent.error().kind == SingleInstanceError::Kind::noInstance)
      std::cerr << "quibex " << name << ": Quibex is not running\n";
    else
      std::cerr << "quibex " << name << ": " << sent.error().description << "\n";
    throw CLI::RuntimeError(1);
  };
  auto* panelCommand = app.add_subcommand("panel", "Control the running instance's side panel");
  panelCommand->require_subcommand(1);
  panelCommand->add_subcommand("toggle", "Show the side panel, or hide it when it is shown")
      ->callback(
          [sendToInstance] { sendToInstance("panel toggle", InstanceCommand::panelToggle); });
  auto* dictation = app.add_subcommand(
      "dictation", "Hold-to-talk from a key bound in the desktop: start on press, stop on release");
  dictation->require_subcommand(1);
  dictation->add_subcommand("start", "The hold key went down")->callback([sendToInstance] {
    sendToInstance("dictation start", InstanceCommand::dictationStart);
  });
  dictation->add_subcommand("stop", "The hold key went up")->callback([sendToInstance] {
    sendToInstance("dictation stop", InstanceCommand::dictationStop);
  });

  // Commands that need the host's own libraries are carried out by the headless host
  // program, so that `quibex` itself stays small.
  for (auto [name, description] :
       {std::pair{"relay-token", "Print the relay token for a secret, user and e-mail"},
        std::pair{"events", "Inspect the sidecar's event stream"}}) {
    auto* command = app.add_subcommand(name, description);
    command->prefix_command();
    command->callback(
        [commandLine] { throw CLI::RuntimeError(replaceWithProgram("quibex-host", commandLine)); });
  }

  auto* caps = app.add_subcommand("capabilities",
                                  "Print the host's disclosure list, then its capability script");
  caps->callback([] {
    HostFacts facts =
        hostFactsOf(SidecarOverlay::hostPlatform, ShellSurface{}, nullptr, currentRuntimeFacts());
    for (const auto& id : facts.capabilities) std::cout << id << "\n";
    std::cout << capabilitiesScriptOf(facts.platform, facts.capabilities, facts.runtimeVersions)
              << "\n";
  });

  return [options, commandLine = std::move(commandLine)] {
    return startHostProgram(*options, commandLine);
  };
}

}  // namespace quibex
