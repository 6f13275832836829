// The natural-language half of date parsing: a small reader for the phrases people and
// assistants write when they mean a day or a time.
#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include "calendar/date_parse.h"

namespace quibex::calendar {

namespace {

struct Found {
  size_t position = 0;
  size_t length = 0;
};

// A day (and possibly an exact instant) read from text.
struct DayMatch {
  Found where;
  CivilTime day;                        // year, month, day used
  std::optional<std::int64_t> instant;  // "in 3 hours": exact, no time may be attached
  bool acceptsTime = true;
  bool keepClock = false;  // "in 2 days" keeps the time of day when no time follows
};

struct TimeMatch {
  Found where;
  int hour = 0;
  int minute = 0;
};

DayMatch dayAt(Found where, CivilTime day) {
  DayMatch m;
  m.where = where;
  m.day = day;
  return m;
}

const std::regex& re(const char* pattern) {
  // Patterns are literals owned by the call sites; one compiled regex per call is cheap
  // enough for a single argument, so nothing is cached across calls.
  thread_local std::vector<std::pair<const char*, std::regex>> cache;
  for (auto& [p, r] : cache)
    if (p == pattern) return r;
  cache.emplace_back(pattern, std::regex(pattern, std::regex::ECMAScript | std::regex::icase));
  return cache.back().second;
}

const char* const kWeekdays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                               "jul", "aug", "sep", "oct", "nov", "dec"};

int indexOfPrefix(const std::string& word, const char* const* table, int count) {
  std::string lower;
  for (char ch : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (int i = 0; i < count; ++i)
    if (lower.compare(0, 3, table[i]) == 0) return i;
  return -1;
}

std::optional<int> numberWord(const std::string& text) {
  static const char* const kWords[] = {"zero",  "one",   "two",  "three", "four",   "five",  "six",
                                       "seven", "eight", "nine", "ten",   "eleven", "twelve"};
  std::string lower;
  for (char ch : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "a" || lower == "an") return 1;
  for (int i = 0; i <= 12; ++i)
    if (lower == kWords[i]) return i;
  if (!lower.empty() && lower.size() <= 6 &&
      std::all_of(lower.begin(), lower.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::stoi(lower);
  return std::nullopt;
}

bool validDay(const CivilTime& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysInMonth(c.year, c.month);
}

// Weekday of a civil date, 0 = Sunday.
int weekdayOf(const CivilTime& c) {
  std::int64_t days = LocalZone::named("UTC").toEpoch(CivilTime{c.year, c.month, c.day}) / 86400;
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

// The day `days` after `c`, at midnight.
CivilTime plusDays(CivilTime c, int days) {
  c.day += days;
  c.hour = c.minute = c.second = 0;
  return normalizedDate(c);
}

// Runs `pattern` over text from `from` and hands each match to `accept` until one is taken.
template <typename Accept>
void scan(const std::string& text, size_t from, const char* pattern, Accept&& accept) {
  auto begin = text.cbegin() + static_cast<std::ptrdiff_t>(from);
  for (std::sregex_iterator it(begin, text.cend(), re(pattern)), end; it != end; ++it) {
    Found f{from + static_cast<size_t>(it->position(0)), static_cast<size_t>(it->length(0))};
    if (accept(*it, f)) return;
  }
}

std::optional<DayMatch> firstDay(const std::string& text, size_t from, const CivilTime& today,
                                 std::int64_t now) {
  std::optional<DayMatch> best;
  auto offer = [&](DayMatch m) {
    if (!best || m.where.position < best->where.position ||
        (m.where.position == best->where.position && m.where.length > best->where.length))
      best = m;
  };
  scan(text, from, R"(\b(today|tonight|tomorrow|yesterday)\b)", [&](const std::smatch& m, Found f) {
    std::string w = m.str(1);
    std::transform(w.begin(), w.end(), w.begin(), ::tolower);
    int delta = w == "tomorrow" ? 1 : w == "yesterday" ? -1 : 0;
    offer(dayAt(f, plusDays(today, delta)));
    return true;
  });
  scan(
      text, from,
      R"(\b(?:(next|this)\s+)?(sun(?:day)?|mon(?:day)?|tue(?:s|sday)?|wed(?:nesday)?|thu(?:rs|rsday)?|fri(?:day)?|sat(?:urday)?)\b)",
      [&](const std::smatch& m, Found f) {
        int target = indexOfPrefix(m.str(2), kWeekdays, 7);
        std::string qualifier = m.str(1);
        std::transform(qualifier.begin(), qualifier.end(), qualifier.begin(), ::tolower);
        int ahead = (target - weekdayOf(today) + 7) % 7;
        if (qualifier == "next" && ahead == 0) ahead = 7;
        offer(dayAt(f, plusDays(today, ahead)));
        return true;
      });
  scan(
      text, from,
      R"(\bin\s+(\d{1,4}|an?|one|two|three|four|five|six|seven|eight|nine|ten|eleven|twelve)\s+(minute|min|hour|hr|day|week)s?\b)",
      [&](const std::smatch& m, Found f) {
        auto n = numberWord(m.str(1));
        if (!n) return false;
        std::string unit = m.str(2);
        std::transform(unit.begin(), unit.end(), unit.begin(), ::tolower);
        DayMatch d = dayAt(f, today);
        if (unit == "minute" || unit == "min") {
          d.instant = now + std::int64_t{*n} * 60;
          d.acceptsTime = false;
        } else if (unit == "hour" || unit == "hr") {
          d.instant = now + std::int64_t{*n} * 3600;
          d.acceptsTime = false;
        } else {
          d.day = plusDays(today, unit == "day" ? *n : *n * 7);
          d.keepClock = true;
          d.day.hour = today.hour;
          d.day.minute = today.minute;
          d.day.second = today.second;
        }
        offer(d);
        return true;
      });
  scan(text, from, R"(\b(\d{4})-(\d{1,2})-(\d{1,2})\b)", [&](const std::smatch& m, Found f) {
    CivilTime c{std::stoi(m.str(1)), std::stoi(m.str(2)), std::stoi(m.str(3))};
    if (!validDay(c)) return false;
    offer(dayAt(f, c));
    return true;
  });
  scan(text, from, R"(\b(\d{1,2})/(\d{1,2})(?:/(\d{4}))?\b)", [&](const std::smatch& m, Found f) {
    CivilTime c{m[3].matched ? std::stoi(m.str(3)) : today.year, std::stoi(m.str(1)),
                std::stoi(m.str(2))};
    if (!validDay(c)) return false;
    offer(dayAt(f, c));
    return true;
  });
  static const char kMonthNames[] =
      "(jan(?:uary)?|feb(?:ruary)?|mar(?:ch)?|apr(?:il)?|may|june?|july?|aug(?:ust)?|"
      "sep(?:t(?:ember)?)?|oct(?:ober)?|nov(?:ember)?|dec(?:ember)?)";
  static const std::string kMonthFirst = std::string(R"(\b)") + kMonthNames +
                                         R"(\.?\s+(\d{1,2})(?:st|nd|rd|th)?\b(?:,?\s+(\d{4})\b)?)";
  static const std::string kDayFirst = std::string(R"(\b(\d{1,2})(?:st|nd|rd|th)?\s+(?:of\s+)?)") +
                                       kMonthNames + R"(\b\.?(?:,?\s+(\d{4})\b)?)";
  scan(text, from, kMonthFirst.c_str(), [&](const std::smatch& m, Found f) {
    CivilTime c{m[3].matched ? std::stoi(m.str(3)) : today.year,
                indexOfPrefix(m.str(1), kMonths, 12) + 1, std::stoi(m.str(2))};
    if (!validDay(c)) return false;
    offer(dayAt(f, c));
    return true;
  });
  scan(text, from, kDayFirst.c_str(), [&](const std::smatch& m, Found f) {
    CivilTime c{m[3].matched ? std::stoi(m.str(3)) : today.year,
                indexOfPrefix(m.str(2), kMonths, 12) + 1, std::stoi(m.str(1))};
    if (!validDay(c)) return false;
    offer(dayAt(f, c));
    return true;
  });
  return best;
}

std::optional<TimeMatch> firstTime(const std::string& text, size_t from) {
  std::optional<TimeMatch> best;
  auto offer = [&](TimeMatch m) {
    if (!best || m.where.position < best->where.position ||
        (m.where.position == best->where.position && m.where.length > best->where.length))
      best = m;
  };
  scan(text, from, R"(\b(?:at\s+)?(\d{1,2})(?::(\d{2}))?\s*([ap])\.?m\b\.?)",
       [&](const std::smatch& m, Found f) {
         int h = std::stoi(m.str(1));
         int mi = m[2].matched ? std::stoi(m.str(2)) : 0;
         if (h < 1 || h > 12 || mi > 59) return false;
         bool pm = std::tolower(static_cast<unsigned char>(m.str(3)[0])) == 'p';
         offer(TimeMatch{f, h % 12 + (pm ? 12 : 0), mi});
         return true;
       });
  scan(text, from, R"(\b(?:at\s+)?(\d{1,2}):(\d{2})\b)", [&](const std::smatch& m, Found f) {
    int h = std::stoi(m.str(1));
    int mi = std::stoi(m.str(2));
    if (h > 23 || mi > 59) return false;
    offer(TimeMatch{f, h, mi});
    return true;
  });
  scan(text, from, R"(\b(?:at\s+)?(noon|midday|midnight)\b)", [&](const std::smatch& m, Found f) {
    std::string w = m.str(1);
    std::transform(w.begin(), w.end(), w.begin(), ::tolower);
    offer(TimeMatch{f, w == "midnight" ? 0 : 12, 0});
    return true;
  });
  return best;
}

// True when only separators lie between `from` and `to`, so two matches read as one phrase.
bool adjacent(const std::string& text, size_t from, size_t to) {
  if (to < from) return false;
  static const std::regex kGlue(R"(^[\s,]*(?:(?:at|on)\s+)?[\s,]*$)", std::regex::icase);
  return std::regex_match(text.begin() + static_cast<std::ptrdiff_t>(from),
                          text.begin() + static_cast<std::ptrdiff_t>(to), kGlue);
}

// True when the text outside [from, to) holds nothing but what may surround a date
// phrase: white space and commas, a leading "on" or "at", a closing full stop.
bool onlyFrame(const std::string& text, size_t from, size_t to) {
  static const std::regex kLead(R"(^[\s,]*(?:(?:at|on)\s+)?$)", std::regex::icase);
  static const std::regex kTail(R"(^[\s,]*\.?\s*$)");
  return std::regex_match(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(from), kLead) &&
         std::regex_match(text.begin() + static_cast<std::ptrdiff_t>(to), text.end(), kTail);
}

}  // namespace

std::optional<DateReading> findNaturalDate(std::string_view input, const LocalZone& zone,
                                           std::int64_t now) {
  const std::string text(input);
  const CivilTime today = zone.toCivil(now);
  auto day = firstDay(text, 0, today, now);
  auto time = firstTime(text, 0);
  // A time inside a day match ("2025-03-01" holds no time, but "in 3 hours" might hold
  // digits) is not a separate match.
  if (day && time && time->where.position >= day->where.position &&
      time->where.position < day->where.position + day->where.length)
    time = firstTime(text, day->where.position + day->where.length);
  if (!day && !time) return std::nullopt;

  // The part of the text the phrase explains; the rest must be its frame.
  auto accounted = [&](const Found& first, const Found* second) {
    size_t end =
        (second != nullptr ? second->position + second->length : first.position + first.length);
    return onlyFrame(text, first.position, end);
  };

  bool dayFirst = day && (!time || day->where.position <= time->where.position);
  if (dayFirst) {
    if (day->instant) {
      if (!accounted(day->where, nullptr)) return std::nullopt;
      return DateReading{*day->instant, std::nullopt};
    }
    CivilTime c = day->day;
    size_t end = day->where.position + day->where.length;
    bool withTime = time && day->acceptsTime && adjacent(text, end, time->where.position);
    if (!accounted(day->where, withTime ? &time->where : nullptr)) return std::nullopt;
    if (withTime) {
      c.hour = time->hour;
      c.minute = time->minute;
      c.second = 0;
    } else if (!day->keepClock) {
      c.hour = c.minute = c.second = 0;
    }
    return DateReading{zone.toEpoch(c), c};
  }
  // The time comes first: it may be followed by the day it belongs to ("3pm tomorrow").
  CivilTime c = today;
  size_t end = time->where.position + time->where.length;
  bool withDay = day && !day->instant && adjacent(text, end, day->where.position);
  if (!accounted(time->where, withDay ? &day->where : nullptr)) return std::nullopt;
  if (withDay) c = day->day;
  c.hour = time->hour;
  c.minute = time->minute;
  c.second = 0;
  return DateReading{zone.toEpoch(c), c};
}

}  // namespace quibex::calendar
