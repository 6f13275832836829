#include "platform/network_info.h"

#include <array>
#include <cctype>

namespace quibex {

namespace {

bool looksVirtual(std::string_view name) {
  static constexpr std::array<std::string_view, 8> prefixes = {"docker", "veth", "br-", "virbr",
                                                               "tun",    "tap",  "wg",  "vnet"};
  for (auto p : prefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

const NetworkInterfaceEntry* byName(const std::vector<NetworkInterfaceEntry>& entries,
                                    const std::optional<std::string>& name) {
  if (!name || name->empty()) return nullptr;
  for (const auto& e : entries)
    if (e.name == *name) return &e;
  return nullptr;
}

}  // namespace

std::optional<NetworkInterfaceEntry> selectLanInterface(
    const std::vector<NetworkInterfaceEntry>& entries, const std::optional<std::string>& override) {
  if (const auto* chosen = byName(entries, override)) return *chosen;
  for (const auto& e : entries)
    if (e.isUp && !e.isLoopback && e.isPhysical && e.ipv4) return e;
  for (const auto& e : entries)
    if (e.isUp && !e.isLoopback && e.ipv4 && !looksVirtual(e.name)) return e;
  return std::nullopt;
}

std::optional<std::string> selectWakeInterface(const std::vector<NetworkInterfaceEntry>& entries,
                                               const std::optional<std::string>& override) {
  if (const auto* chosen = byName(entries, override)) return chosen->name;
  for (const auto& e : entries)
    if (e.isPhysical && !e.isWireless && !e.isLoopback) return e.name;
  for (const auto& e : entries)
    if (e.isPhysical && !e.isLoopback) return e.name;
  if (auto lan = selectLanInterface(entries, std::nullopt)) return lan->name;
  return std::nullopt;
}

std::optional<bool> parseEthtoolWakeOn(std::string_view text) {
  // "Supports Wake-on: pumbg" comes first and must not be mistaken for the setting.
  size_t pos = 0;
  while ((pos = text.find("Wake-on:", pos)) != std::string_view::npos) {
    size_t lineStart = text.rfind('\n', pos);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::string_view before = text.substr(lineStart, pos - lineStart);
    bool onlySpace = before.find_first_not_of(" \t") == std::string_view::npos;
    size_t valueStart = pos + 8;
    size_t lineEnd = text.find('\n', valueStart);
    std::string_view value = text.substr(
        valueStart, lineEnd == std::string_view::npos ? text.npos : lineEnd - valueStart);
    pos = valueStart;
    if (!onlySpace) continue;
    size_t b = value.find_first_not_of(" \t");
    if (b == std::string_view::npos) return false;
    size_t e = value.find_last_not_of(" \t\r");
    value = value.substr(b, e - b + 1);
    return value.find('g') != std::string_view::npos;
  }
  return std::nullopt;
}

std::optional<std::string> normalizeMacAddress(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.size() != 17) return std::nullopt;
  std::string out;
  bool allZero = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return std::nullopt;
      out += ':';
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (c != '0') allZero = false;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (allZero) return std::nullopt;
  return out;
}

}  // namespace quibex
