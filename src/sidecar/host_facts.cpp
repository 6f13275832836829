#include "sidecar/host_facts.h"

#include <sys/utsname.h>

#include <algorithm>

#include "base/canonical_json.h"
#include "overlay/admission.h"
#include "sidecar/ipc_command.h"
#include "sidecar/server_event.h"

namespace quibex {

HostFacts hostFactsOf(std::string_view platform, const ShellSurface& surface,
                      const Json* infoDictionary, const SidecarOverlay::RuntimeFacts& runtime) {
  return HostFacts{std::string(platform), hostCapabilitiesOf(platform, surface, infoDictionary),
                   SidecarOverlay::linuxRuntimeVersions(runtime)};
}

SidecarOverlay::RuntimeFacts currentRuntimeFacts() {
  SidecarOverlay::RuntimeFacts facts;
  utsname u{};
  if (::uname(&u) == 0) facts.kernelRelease = u.release;
  return facts;
}

std::vector<std::string> hostCapabilitiesOf(std::string_view platform, const ShellSurface& surface,
                                            const Json* infoDictionary) {
  std::vector<std::string> events, commands;
  for (const auto& e : handledEvents()) events.push_back(e);
  for (std::string_view c : IpcCommand::allTypes) commands.emplace_back(c);
  return OtaAdmission::disclosure(platform, surface.channels, surface.bareChannels, events,
                                  commands, surface.callbacks, surface.globals,
                                  OtaAdmission::usageDescriptionKeys(infoDictionary));
}

std::string capabilitiesScriptOf(std::string_view platform,
                                 const std::vector<std::string>& capabilities,
                                 const std::map<std::string, std::string>& runtimeVersions) {
  Json native = capabilities;
  Json runtime = Json::object();
  for (const auto& [k, v] : runtimeVersions) runtime[k] = v;
  return "window.__QuibexNativeCapabilities = Object.freeze({ platform: '" + std::string(platform) +
         "', native: Object.freeze(" + canonicalJSON(native) + "), runtime: Object.freeze(" +
         canonicalJSON(runtime) + ")} );";
}

}  // namespace quibex
