// The wording a note's dates take when a script turns them into text: the system's long
// local date and time, as `date` prints it for the user's LC_TIME locale and time zone
// (for example "Sun Dec 13 09:41:48 UTC 2026" in the C locale). Reads the process locale
// settings and TZ; safe on any thread.
#pragma once

#include <functional>
#include <string>

#include "base/iso8601.h"

namespace quibex::notes {

using DateFormatter = std::function<std::string(SystemTime)>;

/// The long local wording of `t`.
std::string longLocalDate(SystemTime t);

}  // namespace quibex::notes
