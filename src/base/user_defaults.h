// A small persistent key-value store (user defaults): one JSON object in one file,
// rewritten durably on every change. Each change re-reads the file first, so several
// processes sharing the file keep each other's keys. Not thread-safe: one owner thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.h"

namespace quibex {

class UserDefaults {
 public:
  explicit UserDefaults(std::filesystem::path file);

  /// The stored value, re-read from disk; nullopt when absent or the file is unreadable.
  std::optional<Json> get(std::string_view key) const;
  std::optional<std::string> getString(std::string_view key) const;

  /// Stores the value; the file is replaced durably. A file that holds something other
  /// than a JSON object is moved aside (".corrupt") rather than silently overwritten.
  [[nodiscard]] tl::expected<void, std::string> set(std::string_view key, Json value);
  [[nodiscard]] tl::expected<void, std::string> remove(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

 private:
  Json load() const;
  tl::expected<void, std::string> store(const Json& all);

  std::filesystem::path file_;
};

}  // namespace quibex
