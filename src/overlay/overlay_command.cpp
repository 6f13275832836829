#include "overlay/overlay_command.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/canonical_json.h"
#include "overlay/sidecar_overlay.h"

namespace quibex {

namespace {

constexpr const char* kUsage =
    "usage: quibex overlay explain|resolve --data-dir DIR [--ui-dist DIR] [--json]\n"
    "       quibex overlay use-installed --data-dir DIR [--json]\n";

struct Options {
  std::string command;
  std::optional<std::string> dataDir;
  std::optional<std::string> uiDist;
  bool json = false;
  bool help = false;
};

// Nullopt and a one-line `error` on bad arguments.
std::optional<Options> parseArgs(const std::vector<std::string>& args, std::string& error) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto takeValue = [&](const std::string& name, std::optional<std::string>& into) -> bool {
      std::string value;
      if (a == name) {
        if (i + 1 >= args.size()) {
          error = name + " needs a value";
          return false;
        }
        value = args[++i];
      } else {
        value = a.substr(name.size() + 1);
      }
      if (value.empty()) {
        error = name + " needs a value";
        return false;
      }
      if (into) {
        error = name + " given twice";
        return false;
      }
      into = value;
      return true;
    };
    auto is = [&](const std::string& name) { return a == name || a.rfind(name + "=", 0) == 0; };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (is("--data-dir")) {
      if (!takeValue("--data-dir", o.dataDir)) return std::nullopt;
    } else if (is("--ui-dist")) {
      if (!takeValue("--ui-dist", o.uiDist)) return std::nullopt;
    } else if (!a.empty() && a[0] == '-') {
      error = "unknown option " + a;
      return std::nullopt;
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      error = "unexpected argument " + a;
      return std::nullopt;
    }
  }
  if (o.help) return o;
  if (o.command.empty()) {
    error = "missing subcommand (explain, resolve or use-installed)";
    return std::nullopt;
  }
  if (o.command != "explain" && o.command != "resolve" && o.command != "use-installed") {
    error = "unknown subcommand " + o.command;
    return std::nullopt;
  }
  if (o.command == "use-installed" && o.uiDist) {
    error = "use-installed takes no --ui-dist";
    return std::nullopt;
  }
  if (!o.dataDir) {
    error = "--data-dir is required";
    return std::nullopt;
  }
  return o;
}

// Empty when the folder can be listed; otherwise why not.
std::string unreadableFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return std::strerror(errno);
  ::closedir(dir);
  return {};
}

void printDecision(const SidecarOverlay::Decision& d, bool json, std::ostream& out) {
  if (json) {
    Json j;
    if (d.overlay) {
      j = {{"case", "overlay"},
           {"publishId", d.overlay->publishId},
           {"relayDir", d.overlay->relayDir.string()},
           {"entryPath", d.overlay->entryPath.string()},
           {"nodeArgs", d.overlay->nodeArgs}};
    } else {
      j = {{"case", "packaged"}, {"reason", d.reason}};
    }
    out << canonicalJSON(j) << "\n";
    return;
  }
  if (!d.overlay) {
    out << "packaged: " << d.reason << "\n";
    return;
  }
  out << "overlay: sidecar bundle " << d.overlay->publishId << "\n"
      << "  relayDir: " << d.overlay->relayDir.string() << "\n"
      << "  entryPath: " << d.overlay->entryPath.string() << "\n"
      << "  nodeArgs: " << canonicalJSON(Json(d.overlay->nodeArgs)) << "\n";
}

}  // namespace

int runOverlayCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const OverlayCommandContext& context, Logger& log, OverlayWriter& writer) {
  std::string error;
  auto options = parseArgs(args, error);
  if (!options) {
    err << "quibex overlay: " << error << " (see quibex overlay --help)\n";
    return 2;
  }
  if (options->help) {
    out << kUsage;
    return 0;
  }
  if (auto why = unreadableFolder(*options->dataDir); !why.empty()) {
    err << "quibex overlay: cannot read data directory " << *options->dataDir << ": " << why
        << "\n";
    return 1;
  }
  const SystemTime now = context.now ? context.now() : std::chrono::system_clock::now();
  const std::filesystem::path dataDir(*options->dataDir);

  if (options->command == "use-installed") {
    auto labels = SidecarOverlay::useInstalledVersion(dataDir, now, log, writer);
    if (options->json) {
      out << canonicalJSON(Json{{"condemned", labels}}) << "\n";
    } else if (labels.empty()) {
      out << "nothing to condemn: no over-the-air bundle is active\n";
    } else {
      for (const auto& label : labels) out << "condemned " << label << "\n";
    }
    return 0;
  }

  SidecarOverlay::ResolveInputs inputs;
  inputs.dataDir = dataDir;
  auto uiDist = options->uiDist ? options->uiDist : context.defaultUiDist;
  if (uiDist) inputs.buildInfoPath = std::filesystem::path(*uiDist) / "build-info.json";
  inputs.nativeList = context.nativeList;
  inputs.runtimeVersions = context.runtimeVersions;
  inputs.now = now;
  inputs.platform = context.platform;

  SidecarOverlay::Decision decision;
  if (options->command == "explain") {
    DryRunOverlayWriter dryRun;
    decision = SidecarOverlay::resolve(inputs, log, dryRun);
  } else {
    decision = SidecarOverlay::resolve(inputs, log, writer);
  }
  printDecision(decision, options->json, out);
  return 0;
}

}  // namespace quibex
