#include "sidecar/host_facts.h"

#include "overlay/admission.h"
#include "sidecar/ipc_command.h"
#include "sidecar/server_event.h"

namespace quibex {

std::vector<std::string> hostCapabilitiesOf(std::string_view platform, const ShellSurface& surface,
                                            const Json* infoDictionary) {
  std::vector<std::string> events(handledEvents().begin(), handledEvents().end());
  std::vector<std::string> commands(IpcCommand::allTypes.begin(), IpcCommand::allTypes.end());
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
         "', native: Object.freeze(" + OtaAdmission::canonicalJSON(native) +
         "), runtime: Object.freeze(" + OtaAdmission::canonicalJSON(runtime) + ")} );";
}

}  // namespace quibex
