#include "calendar/local_zone.h"

#include <libical/ical.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace quibex::calendar {

namespace {
// Days from 1970-01-01 to a civil date (Howard Hinnant's algorithm).
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  CivilTime c;
  c.year = static_cast<int>(y + (m <= 2));
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  return c;
}

std::string zoneNameFromPath(const std::string& path) {
  static const std::string kMarker = "zoneinfo/";
  auto pos = path.find(kMarker);
  return pos == std::string::npos ? std::string() : path.substr(pos + kMarker.size());
}
}  // namespace

int daysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  return kDays[(month - 1) % 12];
}

CivilTime normalizedDate(CivilTime civil) {
  CivilTime out = civilFromDays(daysFromCivil(civil.year, civil.month, 1) + civil.day - 1);
  out.hour = civil.hour;
  out.minute = civil.minute;
  out.second = civil.second;
  return out;
}

LocalZone LocalZone::named(const std::string& olsonName) {
  if (olsonName.empty() || olsonName == "UTC" || olsonName == "Etc/UTC" || olsonName == "GMT" ||
      olsonName == "Etc/GMT" || olsonName == "Zulu") {
    return LocalZone("UTC", icaltimezone_get_utc_timezone());
  }
  icaltimezone* zone = icaltimezone_get_builtin_timezone(olsonName.c_str());
  if (zone == nullptr) return LocalZone("UTC", icaltimezone_get_utc_timezone());
  return LocalZone(olsonName, zone);
}

LocalZone LocalZone::fromEnvironment(const EnvLookup& env) {
  if (auto tz = env("TZ")) {
    std::string name = *tz;
    if (!name.empty() && name[0] == ':') name.erase(0, 1);
    if (!name.empty() && name[0] == '/') name = zoneNameFromPath(name);
    return named(name);
  }
  std::ifstream in("/etc/timezone");
  std::string line;
  if (in && std::getline(in, line) && !line.empty()) return named(line);
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) return named(zoneNameFromPath(target.string()));
  return named("UTC");
}

std::int64_t utcFieldsToEpoch(const CivilTime& c) {
  return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

CivilTime utcCivil(std::int64_t epochSeconds) {
  std::int64_t days = epochSeconds >= 0 ? epochSeconds / 86400 : (epochSeconds - 86399) / 86400;
  std::int64_t rest = epochSeconds - days * 86400;
  CivilTime c = civilFromDays(days);
  c.hour = static_cast<int>(rest / 3600);
  c.minute = static_cast<int>(rest % 3600 / 60);
  c.second = static_cast<int>(rest % 60);
  return c;
}

bool sameWallClock(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second;
}

namespace {
CivilTime civilInZone(const icaltimezone* zone, std::int64_t epochSeconds) {
  icaltimetype t = icaltime_from_timet_with_zone(static_cast<time_t>(epochSeconds), 0,
                                                 const_cast<icaltimezone*>(zone));
  return CivilTime{t.year, t.month, t.day, t.hour, t.minute, t.second};
}

// The zone's offset from UTC at an instant, in seconds east.
std::int64_t offsetAt(const icaltimezone* zone, std::int64_t epochSeconds) {
  return utcFieldsToEpoch(civilInZone(zone, epochSeconds)) - epochSeconds;
}
}  // namespace

std::int64_t wallClockToEpoch(const _icaltimezone* zone, const CivilTime& c) {
  if (zone == nullptr || zone == icaltimezone_get_utc_timezone()) return utcFieldsToEpoch(c);
  auto* z = const_cast<icaltimezone*>(zone);
  icaltimetype t = icaltime_null_time();
  t.year = c.year;
  t.month = c.month;
  t.day = c.day;
  t.hour = c.hour;
  t.minute = c.minute;
  t.second = c.second;
  t.zone = z;
  auto epoch = static_cast<std::int64_t>(icaltime_as_timet_with_zone(t, z));
  if (sameWallClock(civilInZone(zone, epoch), c)) return epoch;
  // The clocks skip this reading. Of the two offsets around the jump, the one before it is
  // the smaller (clocks only skip forward); the reading is taken with that one.
  const std::int64_t naive = utcFieldsToEpoch(c);
  const std::int64_t first = offsetAt(zone, epoch);
  const std::int64_t second = offsetAt(zone, naive - first);
  return naive - std::min(first, second);
}

std::int64_t LocalZone::toEpoch(const CivilTime& c) const {
  if (isUtc()) return utcFieldsToEpoch(c);
  return wallClockToEpoch(zone_, c);
}

CivilTime LocalZone::toCivil(std::int64_t epochSeconds) const {
  if (isUtc()) return utcCivil(epochSeconds);
  return civilInZone(zone_, epochSeconds);
}

std::int64_t LocalZone::addDays(std::int64_t epochSeconds, int days) const {
  CivilTime c = toCivil(epochSeconds);
  c.day += days;
  return toEpoch(normalizedDate(c));
}

std::int64_t LocalZone::startOfDay(std::int64_t epochSeconds) const {
  CivilTime c = toCivil(epochSeconds);
  c.hour = c.minute = c.second = 0;
  return toEpoch(c);
}

}  // namespace quibex::calendar
