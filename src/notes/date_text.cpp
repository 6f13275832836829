#include "notes/date_text.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

namespace quibex::notes {

std::string longLocalDate(SystemTime t) {
  // The user's LC_TIME (from LC_ALL, LC_TIME or LANG), without touching the global locale.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  struct tm local {};
  if (!localtime_r(&seconds, &local)) return {};
  const char* format = loc ? nl_langinfo_l(_DATE_FMT, loc) : nullptr;
  if (!format || !*format) format = "%a %b %e %H:%M:%S %Z %Y";
  char buffer[256];
  size_t n = loc ? strftime_l(buffer, sizeof buffer, format, &local, loc)
                 : strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace quibex::notes
