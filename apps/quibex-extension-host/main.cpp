// quibex-extension-host: the browser extension's native half. Started by Firefox or a
// Chromium-family browser as a native-messaging host (it then ignores its arguments, which
// name the manifest or the calling extension), or by the user as
// `quibex-extension-host install-manifests ...` to register itself with the browsers.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "base/environment.h"
#include "base/user_defaults.h"
#include "base/xdg_paths.h"
#include "extension/host_manifests.h"
#include "extension/native_messaging_host.h"
#include "extension/safari_web_extension_handler.h"
#include "extension/sidecar_http_client.h"
#include "extension/stderr_logger.h"

namespace {

using namespace quibex;
using namespace quibex::extension;

constexpr std::string_view kUsage =
    "usage: quibex-extension-host                 serve native messages on stdin/stdout\n"
    "       quibex-extension-host install-manifests [--firefox-id ID]... [--chromium-id ID]...\n"
    "                                             [--host-path PATH]\n";

int installManifestsCommand(int argc, char** argv) {
  CLI::App app{"Writes the native-messaging host manifests for Firefox, Chromium and Chrome",
               "quibex-extension-host install-manifests"};
  ManifestOptions options;
  std::string hostPath;
  app.add_option("--firefox-id", options.firefoxIds,
                 "Firefox add-on id allowed to talk to the host (repeatable)");
  app.add_option("--chromium-id", options.chromiumIds,
                 "Chromium/Chrome extension id or chrome-extension:// origin (repeatable)");
  app.add_option("--host-path", hostPath,
                 "Absolute path the browsers start (default: this program)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  if (hostPath.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::cerr << "install-manifests: cannot find this program's path: " << ec.message() << "\n";
      return 1;
    }
    hostPath = self.string();
  }
  options.hostPath = hostPath;
  auto written = installManifests(XdgPaths::fromEnvironment(processEnvironment()), options);
  if (!written) {
    std::cerr << "install-manifests: " << written.error() << "\n";
    return 2;
  }
  for (const auto& manifest : *written)
    std::cout << manifest.browser << ": " << manifest.path.string() << "\n";
  return 0;
}

// Moves the frame channel to a private descriptor and points descriptor 1 at standard
// error, so that nothing a library prints can ever land between two frames.
int takeFrameOutput() {
  int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (frames < 0) return -1;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return -1;
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "install-manifests") return installManifestsCommand(argc - 1, argv + 1);
  if (first == "--help" || first == "-h") {
    std::cout << kUsage;
    return 0;
  }

  StderrLogger logger;
  int frameOutput = takeFrameOutput();
  if (frameOutput < 0) {
    logger.system("[SafariWebExtensionHandler] Cannot set up standard output");
    return 1;
  }

  EnvLookup env = processEnvironment();
  XdgPaths paths = XdgPaths::fromEnvironment(env);
  UserDefaults defaults(paths.configHome / "quibex" / "extension-defaults.json");
  std::string baseUrl(kDefaultBaseUrl);
  if (auto configured = env("QUIBEX_EXTENSION_BASE_URL"); configured && !configured->empty()) {
    baseUrl = *configured;
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
  }

  SidecarHttpClient http;
  SafariWebExtensionHandler handler(http, defaults, baseUrl, logger);
  NativeMessagingHost host(
      [&handler](const Json& message) { return handler.handleMessage(message); }, logger);
  return host.run(STDIN_FILENO, frameOutput);
}
