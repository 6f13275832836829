#include "base/user_defaults.h"

#include "base/durable_file.h"

namespace quibex {

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

Json UserDefaults::load() const {
  auto text = readFile(file_);
  if (!text) return Json::object();
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return Json::object();
  return *parsed;
}

std::optional<Json> UserDefaults::get(std::string_view key) const {
  Json all = load();
  auto it = all.find(key);
  if (it == all.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> UserDefaults::getString(std::string_view key) const {
  auto v = get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

tl::expected<void, std::string> UserDefaults::store(const Json& all) {
  return writeFileDurably(file_, dumpCompact(all) + "\n", 0600);
}

namespace {
// Keeps the bytes of an unreadable defaults file next to it before it is replaced.
void preserveCorrupt(const std::filesystem::path& file) {
  auto text = readFile(file);
  if (!text || text->empty()) return;
  auto parsed = parseJson(*text);
  if (parsed && parsed->is_object()) return;
  std::error_code ec;
  std::filesystem::rename(file, file.string() + ".corrupt", ec);
}
}  // namespace

tl::expected<void, std::string> UserDefaults::set(std::string_view key, Json value) {
  preserveCorrupt(file_);
  Json all = load();
  all[std::string(key)] = std::move(value);
  return store(all);
}

tl::expected<void, std::string> UserDefaults::remove(std::string_view key) {
  preserveCorrupt(file_);
  Json all = load();
  if (all.erase(std::string(key)) == 0) return {};
  return store(all);
}

}  // namespace quibex
