// Date texts arrive from the sidecar unchecked. Properties, any failure aborts:
// 1. Any bytes: the reader takes them without crashing, and a date it accepts, printed in
//    the output form and read again, is the same instant.
// 2. An instant drawn from the input, printed in every exact form a peer may send (whole
//    seconds, JavaScript's milliseconds, a numeric offset), reads back as that instant.
// 3. An instant printed as a local wall clock in one of several zones reads back as that
//    instant, or, where the clocks show that reading twice, as its second pass. (Years 1700
//    to 2400: libical recomputes a zone's changes on every call far beyond them, which
//    would slow the fuzzer down a hundredfold.)
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "calendar/date_parse.h"

namespace {

using quibex::calendar::CivilTime;
using quibex::calendar::LocalZone;

constexpr std::int64_t kNow = 1741785600;
// Years 2 to 9998: every zone's and offset's reading stays within four-digit years.
constexpr std::int64_t kEarliest = -62104060800;      // 0002-01-01T00:00:00Z
constexpr std::int64_t kLatest = 253370764800;        // 9998-12-31T00:00:00Z
constexpr std::int64_t kZonedEarliest = -8520336000;  // 1700-01-01T00:00:00Z
constexpr std::int64_t kZonedLatest = 13569465600;    // 2400-01-01T00:00:00Z

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string civilText(const CivilTime& c, const char* separator) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%s%02d:%02d:%02d", c.year, c.month, c.day,
                separator, c.hour, c.minute, c.second);
  return buf;
}

template <typename T>
T take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  std::size_t n = size < sizeof(T) ? size : sizeof(T);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LocalZone zones[] = {
      LocalZone::named("Europe/Berlin"),       LocalZone::named("America/New_York"),
      LocalZone::named("Australia/Lord_Howe"), LocalZone::named("Asia/Kathmandu"),
      LocalZone::named("Pacific/Apia"),        LocalZone::named("UTC"),
  };
  const LocalZone& berlin = zones[0];

  // 1. Arbitrary text.
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = quibex::calendar::parseDate(text, berlin, kNow))
    check(quibex::calendar::parseDate(quibex::calendar::formatUtc(*t), berlin, kNow) == t);

  // 2. An instant and its exact forms.
  auto raw = take<std::uint64_t>(data, size);
  auto millis = take<std::uint16_t>(data, size) % 1000;
  auto offsetMinutes = static_cast<int>(take<std::uint16_t>(data, size) % (2 * 1440 - 1)) - 1439;
  const LocalZone& zone = zones[take<std::uint8_t>(data, size) % std::size(zones)];
  const std::int64_t t =
      kEarliest + static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(kLatest - kEarliest));

  check(quibex::calendar::parseInternetDateTime(quibex::calendar::formatUtc(t)) == t);
  const std::string utc = civilText(quibex::calendar::utcCivil(t), "T");
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  check(quibex::calendar::parseDate(utc + fraction, zone, kNow) == t);
  char offset[16];
  std::snprintf(offset, sizeof offset, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                (offsetMinutes < 0 ? -offsetMinutes : offsetMinutes) / 60,
                (offsetMinutes < 0 ? -offsetMinutes : offsetMinutes) % 60);
  const std::string shifted =
      civilText(quibex::calendar::utcCivil(t + std::int64_t{offsetMinutes} * 60), "T");
  check(quibex::calendar::parseDate(shifted + offset, zone, kNow) == t);

  // 3. The local wall clock.
  const std::int64_t z =
      kZonedEarliest +
      static_cast<std::int64_t>(raw % static_cast<std::uint64_t>(kZonedLatest - kZonedEarliest));
  const CivilTime local = zone.toCivil(z);
  for (const char* separator : {" ", "T"}) {
    auto read = quibex::calendar::readDate(civilText(local, separator), zone, kNow);
    check(read.has_value() && read->wallClock.has_value());
    check(quibex::calendar::sameWallClock(*read->wallClock, local));
    if (read->instant != z) {
      // Only a reading the clocks show twice may differ: the later pass, same wall clock.
      check(read->instant > z && read->instant - z <= 2 * 3600);
      check(quibex::calendar::sameWallClock(zone.toCivil(read->instant), local));
    }
  }
  return 0;
}
