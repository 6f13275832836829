#include "platform/linux/autostart_login_items.h"

#include <optional>
#include <sstream>
#include <utility>

#include <unistd.h>

#include "base/durable_file.h"

namespace quibex {

namespace fs = std::filesystem;

namespace {

// The key of a "key=value" line ("" when the line is none), spaces before '=' allowed.
std::string_view lineKey(std::string_view line) {
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view key = line.substr(0, eq);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  return key;
}

std::string trimmed(std::string_view value) {
  size_t b = value.find_first_not_of(" \t");
  size_t e = value.find_last_not_of(" \t");
  return b == std::string_view::npos ? "" : std::string(value.substr(b, e - b + 1));
}

// The value of `key` in the [Desktop Entry] group, trimmed; empty when absent.
std::string entryValue(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  std::string line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (inEntry && lineKey(line) == key) return trimmed(line.substr(line.find('=') + 1));
  }
  return {};
}

// A desktop entry value with its string escapes (\s \n \t \r \\) undone; other
// backslashes stay for the command line's own quoting.
std::string unescapeValue(std::string_view raw) {
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      value += raw[i];
      continue;
    }
    switch (char c = raw[++i]) {
      case 's':
        value += ' ';
        break;
      case 'n':
        value += '\n';
        break;
      case 't':
        value += '\t';
        break;
      case 'r':
        value += '\r';
        break;
      case '\\':
        value += '\\';
        break;
      default:
        value += '\\';
        value += c;
    }
  }
  return value;
}

std::string escapeValue(std::string_view value) {
  std::string raw;
  for (char c : value) {
    switch (c) {
      case '\\':
        raw += "\\\\";
        break;
      case '\n':
        raw += "\\n";
        break;
      case '\t':
        raw += "\\t";
        break;
      case '\r':
        raw += "\\r";
        break;
      default:
        raw += c;
    }
  }
  return raw;
}

// The first word of an unescaped Exec value with its quoting undone, and where the rest
// begins; nullopt when there is none or its quote is not closed.
std::optional<std::pair<std::string, size_t>> firstWord(std::string_view value) {
  size_t i = value.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  std::string word;
  if (value[i] == '"') {
    for (++i; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size() &&
          std::string_view("\"`$\\").find(value[i + 1]) != std::string_view::npos)
        ++i;
      word += value[i];
    }
    if (i == value.size()) return std::nullopt;
    ++i;
  } else {
    for (; i < value.size() && value[i] != ' ' && value[i] != '\t'; ++i) word += value[i];
  }
  return std::pair{word, i};
}

// `text` with the [Desktop Entry] group's Exec line running `program` (its arguments kept)
// and any TryExec naming `program` too.
std::string pointedAt(const std::string& text, const std::string& program) {
  std::istringstream in(text);
  std::string out, line;
  bool inEntry = false;
  while (std::getline(in, line)) {
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (!line.empty() && line.front() == '[') {
      inEntry = line == "[Desktop Entry]";
    } else if (inEntry && lineKey(line) == "Exec") {
      // The arguments: whatever follows the first word, escaped again as they were.
      std::string value = unescapeValue(trimmed(line.substr(line.find('=') + 1)));
      auto first = firstWord(value);
      std::string rest = first ? escapeValue(std::string_view(value).substr(first->second)) : "";
      line = "Exec=" + AutostartLoginItems::execWord(program) + rest;
    } else if (inEntry && lineKey(line) == "TryExec") {
      line = "TryExec=" + escapeValue(program);
    }
    out += line;
    if (cr) out += '\r';
    out += '\n';
  }
  return out;
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

AutostartLoginItems::AutostartLoginItems(fs::path autostartDirectory,
                                         std::vector<fs::path> desktopFiles, fs::path program)
    : autostartDirectory_(std::move(autostartDirectory)),
      desktopFiles_(std::move(desktopFiles)),
      program_(std::move(program)) {}

fs::path AutostartLoginItems::runningProgram() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  // A program replaced while it runs (a package upgrade) reads as "PATH (deleted)"; the
  // new one is at PATH.
  constexpr std::string_view deleted = " (deleted)";
  std::string path = self.string();
  if (path.size() > deleted.size() && path.ends_with(deleted))
    path.resize(path.size() - deleted.size());
  return path;
}

std::optional<std::string> AutostartLoginItems::execProgram(std::string_view exec) {
  auto first = firstWord(unescapeValue(exec));
  if (!first) return std::nullopt;
  // A literal % is written %%.
  std::string program;
  const std::string& word = first->first;
  for (size_t k = 0; k < word.size(); ++k) {
    program += word[k];
    if (word[k] == '%' && k + 1 < word.size() && word[k + 1] == '%') ++k;
  }
  if (program.empty()) return std::nullopt;
  return program;
}

std::string AutostartLoginItems::execWord(std::string_view program) {
  constexpr std::string_view reserved = " \t\n\r\"'\\><~|&;$*?#()`";
  bool quote = program.find_first_of(reserved) != std::string_view::npos;
  // The command line's word first (inside quotes ", `, $ and \ take a backslash; a literal
  // % is %%), then the value's own escapes.
  std::string word;
  if (quote) word += '"';
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    word += c;
    if (c == '%') word += '%';
  }
  if (quote) word += '"';
  return escapeValue(word);
}

LoginItemStatus AutostartLoginItems::status() {
  auto text = readFile(entryPath());
  if (!text) return LoginItemStatus::notRegistered;
  if (entryValue(*text, "Hidden") == "true" ||
      entryValue(*text, "X-GNOME-Autostart-enabled") == "false")
    return LoginItemStatus::disabled;
  // An entry that would start nothing at login is no login item.
  auto program = execProgram(entryValue(*text, "Exec"));
  if (!program || !isExecutableFile(*program)) return LoginItemStatus::notFound;
  return LoginItemStatus::enabled;
}

tl::expected<void, std::string> AutostartLoginItems::registerItem() {
  if (!program_.is_absolute() || !isExecutableFile(program_))
    return tl::unexpected("the program to start at login is not an executable file: \"" +
                          program_.string() + "\"");
  for (const auto& candidate : desktopFiles_) {
    auto text = readFile(candidate);
    if (!text) continue;
    if (entryValue(*text, "Exec").empty())
      return tl::unexpected("the desktop file " + candidate.string() + " has no Exec line");
    std::error_code ec;
    fs::create_directories(autostartDirectory_, ec);
    if (auto written = writeFileDurably(entryPath(), pointedAt(*text, program_.string()), 0644);
        !written)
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
