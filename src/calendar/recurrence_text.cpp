#include "calendar/recurrence_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "calendar/date_parse.h"

namespace quibex::calendar {

namespace {
std::string joinNumbers(const std::vector<int>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string recurrenceRuleToRRULE(const RecurrenceRule& rule) {
  static const char* const kDayCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::vector<std::string> parts;
  switch (rule.frequency) {
    case Frequency::kWeekly:
      parts.emplace_back("FREQ=WEEKLY");
      break;
    case Frequency::kMonthly:
      parts.emplace_back("FREQ=MONTHLY");
      break;
    case Frequency::kYearly:
      parts.emplace_back("FREQ=YEARLY");
      break;
    default:
      parts.emplace_back("FREQ=DAILY");
      break;
  }
  if (rule.interval > 1) parts.push_back("INTERVAL=" + std::to_string(rule.interval));
  if (!rule.days.empty()) {
    std::string days;
    for (size_t i = 0; i < rule.days.size(); ++i) {
      if (i > 0) days += ',';
      const auto& d = rule.days[i];
      if (d.week != 0) days += std::to_string(d.week);
      days += (d.weekday >= 1 && d.weekday <= 7) ? kDayCodes[d.weekday - 1] : "MO";
    }
    parts.push_back("BYDAY=" + days);
  }
  if (!rule.monthDays.empty()) parts.push_back("BYMONTHDAY=" + joinNumbers(rule.monthDays));
  if (!rule.months.empty()) parts.push_back("BYMONTH=" + joinNumbers(rule.months));
  if (!rule.setPositions.empty()) parts.push_back("BYSETPOS=" + joinNumbers(rule.setPositions));
  if (rule.until) {
    std::string iso = formatUtc(*rule.until);  // 2025-01-02T03:04:05Z
    std::string compact;
    for (char c : iso)
      if (c != '-' && c != ':') compact += c;
    parts.push_back("UNTIL=" + compact);
  } else if (rule.count >= 1) {
    parts.push_back("COUNT=" + std::to_string(rule.count));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ';';
    out += parts[i];
  }
  return out;
}

std::string colorToHex(const std::vector<double>& components) {
  if (components.size() < 3) return "#000000";
  auto channel = [](double v) { return static_cast<int>(std::clamp(v, 0.0, 1.0) * 255.0); };
  char buf[16];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", channel(components[0]), channel(components[1]),
                channel(components[2]));
  return buf;
}

std::optional<std::vector<double>> parseColorText(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.size() != 7 && text.size() != 9) return std::nullopt;
  if (text[0] != '#') return std::nullopt;
  std::vector<double> out;
  for (size_t i = 1; i < text.size(); i += 2) {
    int hi = hexDigit(text[i]);
    int lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back((hi * 16 + lo) / 255.0);
  }
  return out;
}

}  // namespace quibex::calendar
