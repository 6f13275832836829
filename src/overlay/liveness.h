// Update liveness of an over-the-air sidecar bundle: a bundle launched at least `boots`
// times over at least `window` while the sidecar's update-poll marker never changed is
// condemned. `step` is a pure function over the stored record; the caller stores the
// result in the overlay state. Also the overlay timestamp format. Safe on any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/iso8601.h"
#include "base/json.h"

namespace quibex::OtaLiveness {

inline constexpr std::int64_t boots = 5;
inline constexpr std::chrono::seconds window{86400};

struct Step {
  Json record;
  bool condemn = false;
};

/// `stored` and `observedPollAttempt` may be null (absent).
Step step(const Json* stored, const std::string& publishId, const Json* observedPollAttempt,
          SystemTime now);

/// "2025-01-02T03:04:05.678Z".
std::string iso(SystemTime t);
/// The fractional form, or whole seconds; anything else is nullopt.
std::optional<SystemTime> parseIso(std::string_view text);

}  // namespace quibex::OtaLiveness
