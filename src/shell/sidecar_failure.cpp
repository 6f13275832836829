#include "shell/sidecar_failure.h"

#include <cctype>
#include <vector>

namespace quibex {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The text of a relay log line without its "[time]" stamp.
std::string_view textOf(std::string_view line) {
  line = trim(line);
  if (line.starts_with('[')) {
    auto close = line.find(']');
    if (close != std::string_view::npos) line.remove_prefix(close + 1);
  }
  return trim(line);
}

// The port in "... 127.0.0.1:3847" / "address: '::', port: 3847" forms, else nullopt.
std::optional<std::int64_t> portIn(std::string_view line) {
  for (std::string_view marker : {std::string_view("port: "), std::string_view(":")}) {
    std::size_t from = line.size();
    while (from > 0) {
      auto at = line.rfind(marker, from - 1);
      if (at == std::string_view::npos) break;
      std::size_t i = at + marker.size();
      std::int64_t value = 0;
      std::size_t digits = 0;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])) && digits < 6) {
        value = value * 10 + (line[i] - '0');
        ++i;
        ++digits;
      }
      bool ends = i == line.size() || !std::isdigit(static_cast<unsigned char>(line[i]));
      if (digits > 0 && ends && value > 0 && value < 65536) return value;
      from = at;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> describeSidecarFailure(std::string_view relayLogTail,
                                                  std::int64_t configuredPort) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < relayLogTail.size()) {
    auto end = relayLogTail.find('\n', start);
    if (end == std::string_view::npos) end = relayLogTail.size();
    std::string_view text = textOf(relayLogTail.substr(start, end - start));
    if (!text.empty()) lines.push_back(text);
    start = end + 1;
  }
  // Only the last launch's dump counts (an error of an older run may stand further up),
  // and within it the newest known cause.
  constexpr std::size_t kLastLaunchLines = 40;
  std::size_t first = lines.size() > kLastLaunchLines ? lines.size() - kLastLaunchLines : 0;
  std::vector<std::string_view> recent(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                       lines.end());
  // The port the error names: on its own line ("listen EADDRINUSE ... 127.0.0.1:3900") or
  // in the error's fields further down ("port: 3900").
  auto portNamed = [&](std::string_view code) -> std::int64_t {
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
      if (it->find(code) != std::string_view::npos && it->find("listen") != std::string_view::npos)
        if (auto p = portIn(*it)) return *p;
    for (auto it = recent.rbegin(); it != recent.rend(); ++it)
      if (it->starts_with("port:"))
        if (auto p = portIn(*it)) return *p;
    return configuredPort;
  };
  for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
    if (it->find("EADDRINUSE") != std::string_view::npos)
      return "port " + std::to_string(portNamed("EADDRINUSE")) + " is in use by another program";
    if (it->find("EACCES") != std::string_view::npos &&
        it->find("listen") != std::string_view::npos)
      return "port " + std::to_string(portNamed("EACCES")) + " cannot be opened: permission denied";
  }
  if (lines.empty()) return std::nullopt;
  std::string last(lines.back());
  if (last.size() > 300) {
    std::size_t cut = 300;
    while (cut > 0 && (static_cast<unsigned char>(last[cut]) & 0xC0) == 0x80) --cut;
    last = last.substr(0, cut) + "\u2026";
  }
  return last;
}

}  // namespace quibex
