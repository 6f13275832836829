#include "overlay/liveness.h"

#include "base/canonical_json.h"
#include "overlay/admission.h"

namespace quibex::OtaLiveness {

std::string iso(SystemTime t) { return formatIso8601(t); }

std::optional<SystemTime> parseIso(std::string_view text) { return parseIso8601(text); }

Step step(const Json* stored, const std::string& publishId, const Json* observedPollAttempt,
          SystemTime now) {
  const std::string observed = canonicalJSON(observedPollAttempt);
  if (stored && stored->is_object()) {
    auto id = getString(*stored, "publishId");
    auto attemptIt = stored->find("attempt");
    const Json* attempt = attemptIt == stored->end() ? nullptr : &*attemptIt;
    auto bootsIt = stored->find("boots");
    auto count = OtaAdmission::parseStrictInteger(bootsIt == stored->end() ? nullptr : &*bootsIt);
    auto sinceText = getString(*stored, "since");
    auto since = sinceText ? parseIso(*sinceText) : std::nullopt;
    if (id && *id == publishId && canonicalJSON(attempt) == observed && count && *count >= 1 &&
        since) {
      auto elapsed = now - *since;
      if (*count >= boots && elapsed >= window) return {*stored, true};
      Json next = *stored;
      next["boots"] = *count + 1;
      return {std::move(next), false};
    }
  }
  Json fresh = {{"publishId", publishId},
                {"attempt", observedPollAttempt ? *observedPollAttempt : Json(nullptr)},
                {"boots", 1},
                {"since", iso(now)}};
  return {std::move(fresh), false};
}

}  // namespace quibex::OtaLiveness
