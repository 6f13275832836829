// What the host says about itself: the capability disclosure list (platform, the side
// panel's bridge surface, the events it serves, the commands it sends, the page callbacks
// and globals, the permissions it may ask for), the runtime versions, and the script that
// shows them to the page. The host, `quibex overlay` and `quibex capabilities` all build
// them with hostFactsOf, so the overlay's admission, the sidecar's environment and the page
// see the same facts. Pure functions (except currentRuntimeFacts); safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "overlay/sidecar_overlay.h"
#include "sidecar/status_records.h"

namespace quibex {

struct HostFacts {
  std::string platform;
  /// The sorted disclosure list.
  std::vector<std::string> capabilities;
  std::map<std::string, std::string> runtimeVersions;
};

/// The facts of this build on a system with `runtime`. `infoDictionary` may be null (no
/// usage descriptions).
HostFacts hostFactsOf(std::string_view platform, const ShellSurface& surface,
                      const Json* infoDictionary, const SidecarOverlay::RuntimeFacts& runtime);

/// The sorted disclosure list alone (what hostFactsOf puts in `capabilities`): every event
/// the host acts on and every command it sends. A type that this build stops serving must
/// come off the list, so that a bundle needing it is not admitted.
std::vector<std::string> hostCapabilitiesOf(std::string_view platform, const ShellSurface& surface,
                                            const Json* infoDictionary);

/// The running system's facts: its kernel release. (The web view's version is not known
/// to a host without a side panel.)
SidecarOverlay::RuntimeFacts currentRuntimeFacts();

/// "window.__QuibexNativeCapabilities = Object.freeze({ platform: '...', native:
/// Object.freeze([...]), runtime: Object.freeze({...})} );" with canonical JSON inside.
std::string capabilitiesScriptOf(std::string_view platform,
                                 const std::vector<std::string>& capabilities,
                                 const std::map<std::string, std::string>& runtimeVersions);

}  // namespace quibex
