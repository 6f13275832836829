// Conversion of one occurrence of a parsed event into the record chronoquill prints:
// texts, status, availability, the series' rule, people and alarms. Internal to the
// calendar store; pure apart from libical reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "calendar/ical_time.h"
#include "calendar/local_zone.h"
#include "calendar/records.h"

namespace quibex::calendar {

/// Where an event lives and whose eyes read it.
struct EventContext {
  const CalendarOutput* calendar = nullptr;
  const std::vector<std::string>* userEmails = nullptr;  ///< the user's own addresses
  const LocalZone* zone = nullptr;
};

/// The record for the occurrence [start, endExclusive) described by `comp`; the rule comes
/// from `master` when given (an override of a series reports its series' rule).
EventOutput eventOutput(icalcomponent* comp, icalcomponent* master, std::int64_t start,
                        std::int64_t endExclusive, bool allDay, const std::string& id,
                        const EventContext& ctx);

/// The unescaped value of a SUMMARY, DESCRIPTION, LOCATION or URL property, or nullopt.
std::optional<std::string> textProperty(icalcomponent* comp, icalproperty_kind kind);

/// `value` with every "mailto:" (in any letter case) removed.
std::string removeMailto(std::string value);

/// ASCII letters lower-cased, every other byte kept (for protocol words, not for names).
std::string lowerAscii(std::string s);

}  // namespace quibex::calendar
