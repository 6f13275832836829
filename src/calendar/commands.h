// chronoquill's whole run as a function: the command line in, the one printed line and the
// exit status out. The program's main() only supplies the process environment, the local
// zone and the clock; tests call this directly. Single-threaded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/environment.h"
#include "calendar/local_zone.h"

namespace quibex::calendar {

struct RunResult {
  std::string output;  ///< one JSON document and a line feed
  int exitCode = 1;
};

/// `args` are the arguments after the program path: the command name, then the JSON
/// argument text ("{}" when missing); further arguments are ignored. The store's roots
/// and settings come from `env` (see StoreConfig::fromEnvironment).
RunResult runChronoquill(const std::vector<std::string>& args, const EnvLookup& env,
                         const LocalZone& zone, std::int64_t now);

/// The texts every caller may rely on. When the calendar folders cannot be read or
/// created, the error is the access-denied sentence followed by the real cause (which
/// folder, and the system's reason).
inline constexpr const char* kUsageText = "Usage: chronoquill <command> [json-args]";
inline constexpr const char* kAccessDeniedText = "Calendar access denied.";

/// True for the URL forms an event may carry: no white space or control characters, only
/// URL characters, well-formed percent escapes.
bool isValidUrl(const std::string& text);

}  // namespace quibex::calendar
