#include "platform/linux/autostart_login_items.h"

#include <sstream>

#include "base/durable_file.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

// The value of `key` in the [Desktop Entry] group, trimmed; empty when absent.
std::string entryValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry || line.compare(0, key.size(), key) != 0) continue;
    size_t i = key.size();
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size() || line[i] != '=') continue;
    std::string value = line.substr(i + 1);
    size_t b = value.find_first_not_of(" \t");
    size_t e = value.find_last_not_of(" \t");
    return b == std::string::npos ? "" : value.substr(b, e - b + 1);
  }
  return {};
}

}  // namespace

AutostartLoginItems::AutostartLoginItems(fs::path autostartDirectory,
                                         std::vector<fs::path> desktopFiles)
    : autostartDirectory_(std::move(autostartDirectory)), desktopFiles_(std::move(desktopFiles)) {}

LoginItemStatus AutostartLoginItems::status() {
  auto text = readFile(entryPath());
  if (!text) return LoginItemStatus::notRegistered;
  if (entryValue(*text, "Hidden") == "true" ||
      entryValue(*text, "X-GNOME-Autostart-enabled") == "false")
    return LoginItemStatus::disabled;
  return LoginItemStatus::enabled;
}

tl::expected<void, std::string> AutostartLoginItems::registerItem() {
  for (const auto& candidate : desktopFiles_) {
    auto text = readFile(candidate);
    if (!text) continue;
    if (entryValue(*text, "Exec").empty())
      return tl::unexpected("the desktop file " + candidate.string() + " has no Exec line");
    std::error_code ec;
    fs::create_directories(autostartDirectory_, ec);
    if (auto written = writeFileDurably(entryPath(), *text, 0644); !written)
      return tl::unexpected("cannot write " + entryPath().string() + ": " + written.error());
    return {};
  }
  return tl::unexpected(
      std::string("the application's desktop file (quibex.desktop) is not "
                  "installed"));
}

tl::expected<void, std::string> AutostartLoginItems::unregisterItem() {
  std::error_code ec;
  fs::remove(entryPath(), ec);
  if (ec) return tl::unexpected("cannot remove " + entryPath().string() + ": " + ec.message());
  return {};
}

}  // namespace quibex
