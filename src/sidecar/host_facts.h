// What the host says about itself: the capability disclosure list (platform, the side
// panel's bridge surface, the events it understands, the commands it sends, the page
// callbacks and globals, the permissions it may ask for) and the script that shows it to
// the page. Pure functions; safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "sidecar/status_records.h"

namespace quibex {

/// The sorted disclosure list. `infoDictionary` may be null (no usage descriptions).
std::vector<std::string> hostCapabilitiesOf(std::string_view platform, const ShellSurface& surface,
                                            const Json* infoDictionary);

/// "window.__QuibexNativeCapabilities = Object.freeze({ platform: '...', native:
/// Object.freeze([...]), runtime: Object.freeze({...})} );" with canonical JSON inside.
std::string capabilitiesScriptOf(std::string_view platform,
                                 const std::vector<std::string>& capabilities,
                                 const std::map<std::string, std::string>& runtimeVersions);

}  // namespace quibex
