// The operator's view of the overlay: `quibex overlay explain|resolve|use-installed`.
// explain runs the launch decision as a dry run (nothing is written), resolve takes the
// real decision, use-installed condemns the over-the-air halves. Called from main() with
// the arguments after "overlay"; runs on the calling thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/iso8601.h"
#include "base/logger.h"
#include "overlay/durable.h"

namespace quibex {

/// What the host knows about itself, filled in by the composition root.
struct OverlayCommandContext {
  std::string platform = "linux";
  std::vector<std::string> nativeList;                 // the disclosure list
  std::map<std::string, std::string> runtimeVersions;  // linuxRuntimeVersions(...)
  std::optional<std::string> defaultUiDist;            // used when --ui-dist is not given
  std::function<SystemTime()> now;                     // the clock; system clock when empty
};

/// Exit status: 0 after a decision (either kind) or a finished use-installed, 2 for bad
/// arguments, 1 for an unreadable data directory. Errors are one line on `err`.
int runOverlayCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                      const OverlayCommandContext& context, Logger& log, OverlayWriter& writer);

}  // namespace quibex
