#include "calendar/date_parse.h"

#include <cctype>
#include <cstdio>

namespace quibex::calendar {

namespace {

// Reads `min`..`max` decimal digits at `pos`; advances `pos`.
std::optional<int> readNumber(std::string_view s, size_t& pos, size_t min, size_t max) {
  size_t start = pos;
  int value = 0;
  while (pos < s.size() && pos - start < max && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    value = value * 10 + (s[pos] - '0');
    ++pos;
  }
  if (pos - start < min) return std::nullopt;
  return value;
}

bool readChar(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

bool validCivil(const CivilTime& c) {
  return c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= daysInMonth(c.year, c.month) &&
         c.hour >= 0 && c.hour <= 23 && c.minute >= 0 && c.minute <= 59 && c.second >= 0 &&
         c.second <= 59;
}

// "yyyy-MM-dd" at pos.
bool readIsoDate(std::string_view s, size_t& pos, CivilTime& c) {
  auto y = readNumber(s, pos, 4, 4);
  if (!y || !readChar(s, pos, '-')) return false;
  auto m = readNumber(s, pos, 1, 2);
  if (!m || !readChar(s, pos, '-')) return false;
  auto d = readNumber(s, pos, 1, 2);
  if (!d) return false;
  c.year = *y;
  c.month = *m;
  c.day = *d;
  return true;
}

// "HH:mm" with optional ":ss" when `seconds` is true (required) or false (absent).
bool readClock(std::string_view s, size_t& pos, CivilTime& c, bool seconds) {
  auto h = readNumber(s, pos, 1, 2);
  if (!h || !readChar(s, pos, ':')) return false;
  auto mi = readNumber(s, pos, 1, 2);
  if (!mi) return false;
  c.hour = *h;
  c.minute = *mi;
  if (seconds) {
    if (!readChar(s, pos, ':')) return false;
    auto sec = readNumber(s, pos, 1, 2);
    if (!sec) return false;
    c.second = *sec;
  }
  return true;
}

}  // namespace

std::string formatUtc(std::int64_t epochSeconds) {
  CivilTime c = utcCivil(epochSeconds);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

namespace {

// "T" (or "t", or a space) between the date and the time of an exact instant.
bool readDateTimeSeparator(std::string_view s, size_t& pos) {
  return readChar(s, pos, 'T') || readChar(s, pos, 't') || readChar(s, pos, ' ');
}

// "." or "," and at least one digit; the digits are dropped.
bool readFraction(std::string_view s, size_t& pos) {
  size_t at = pos;
  if (!readChar(s, at, '.') && !readChar(s, at, ',')) return false;
  size_t digits = at;
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
  if (at == digits) return false;
  pos = at;
  return true;
}

// "HH:mm", "HH:mm:ss" or "HH:mm:ss.fff" with two digits each; false for anything else.
bool readIsoClock(std::string_view s, size_t& pos, CivilTime& c, bool& hadSeconds) {
  size_t start = pos;
  auto h = readNumber(s, pos, 2, 2);
  if (!h || !readChar(s, pos, ':')) return false;
  auto mi = readNumber(s, pos, 2, 2);
  if (!mi) return false;
  c.hour = *h;
  c.minute = *mi;
  c.second = 0;
  hadSeconds = false;
  if (readChar(s, pos, ':')) {
    auto sec = readNumber(s, pos, 2, 2);
    if (!sec) return false;
    c.second = *sec;
    hadSeconds = true;
    readFraction(s, pos);
  }
  return pos > start;
}

}  // namespace

std::optional<std::int64_t> parseInternetDateTime(std::string_view s) {
  size_t pos = 0;
  CivilTime c;
  bool hadSeconds = false;
  if (!readIsoDate(s, pos, c) || pos != 10 || !readDateTimeSeparator(s, pos) ||
      !readIsoClock(s, pos, c, hadSeconds))
    return std::nullopt;
  int offset = 0;
  if (readChar(s, pos, 'Z') || readChar(s, pos, 'z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = readNumber(s, pos, 2, 2);
    if (!oh) return std::nullopt;
    std::optional<int> om = 0;
    if (pos < s.size()) {
      readChar(s, pos, ':');
      om = readNumber(s, pos, 2, 2);
    }
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size() || !validCivil(c)) return std::nullopt;
  return utcFieldsToEpoch(c) - offset;
}

std::optional<DateReading> parseLocalPattern(std::string_view s, const LocalZone& zone) {
  // Each pattern reads the whole text or is skipped; the order is significant.
  auto attempt = [&](auto&& reader) -> std::optional<DateReading> {
    size_t pos = 0;
    CivilTime c;
    if (!reader(pos, c) || pos != s.size() || !validCivil(c)) return std::nullopt;
    return DateReading{zone.toEpoch(c), c};
  };
  auto isoThen = [&](char sep, bool clock, bool seconds) {
    return [&, sep, clock, seconds](size_t& pos, CivilTime& c) {
      if (!readIsoDate(s, pos, c)) return false;
      if (!clock) return true;
      return readChar(s, pos, sep) && readClock(s, pos, c, seconds);
    };
  };
  // "yyyy-MM-dd'T'HH:mm:ss", also with a fraction of a second, and "yyyy-MM-dd'T'HH:mm".
  auto isoT = [&](size_t& pos, CivilTime& c) {
    bool hadSeconds = false;
    return readIsoDate(s, pos, c) && readChar(s, pos, 'T') && readIsoClock(s, pos, c, hadSeconds);
  };
  auto usThen = [&](bool clock) {
    return [&, clock](size_t& pos, CivilTime& c) {
      auto m = readNumber(s, pos, 1, 2);
      if (!m || !readChar(s, pos, '/')) return false;
      auto d = readNumber(s, pos, 1, 2);
      if (!d || !readChar(s, pos, '/')) return false;
      auto y = readNumber(s, pos, 4, 4);
      if (!y) return false;
      c.year = *y;
      c.month = *m;
      c.day = *d;
      if (!clock) return true;
      return readChar(s, pos, ' ') && readClock(s, pos, c, false);
    };
  };
  if (auto t = attempt(isoThen('T', true, true))) return t;
  if (auto t = attempt(isoT)) return t;
  if (auto t = attempt(isoThen(' ', true, true))) return t;
  if (auto t = attempt(isoThen(' ', true, false))) return t;
  if (auto t = attempt(isoThen(' ', false, false))) return t;
  if (auto t = attempt(usThen(true))) return t;
  if (auto t = attempt(usThen(false))) return t;
  return std::nullopt;
}

std::optional<DateReading> readDate(std::string_view text, const LocalZone& zone,
                                    std::int64_t now) {
  if (auto t = parseInternetDateTime(text)) return DateReading{*t, std::nullopt};
  if (auto t = parseLocalPattern(text, zone)) return t;
  return findNaturalDate(text, zone, now);
}

std::optional<std::int64_t> parseDate(std::string_view text, const LocalZone& zone,
                                      std::int64_t now) {
  auto reading = readDate(text, zone, now);
  if (!reading) return std::nullopt;
  return reading->instant;
}

}  // namespace quibex::calendar
