// Date texts arrive from the sidecar unchecked: every rule of the date reader must take any
// bytes without crashing, and whatever it accepts must print as a date again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "calendar/date_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto zone = quibex::calendar::LocalZone::named("Europe/Berlin");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = quibex::calendar::parseDate(text, zone, 1741785600)) {
    if (quibex::calendar::formatUtc(*t).size() < 20) __builtin_trap();
  }
  return 0;
}
