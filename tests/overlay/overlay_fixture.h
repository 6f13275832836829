// Temporary data directories and fake writers for the overlay tests.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/durable_file.h"
#include "base/json.h"
#include "overlay/durable.h"
#include "temp_dir.h"

namespace quibex::testing {

using TempDir = ::quibex::test::TempDir;

inline void writeText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(writeFileDurably(path, text).has_value()) << path;
}

inline void writeJson(const std::filesystem::path& path, const Json& value) {
  writeText(path, value.dump(2));
}

inline Json readJson(const std::filesystem::path& path) {
  auto text = readFile(path);
  if (!text) return Json("<missing>");
  auto parsed = parseJson(*text);
  if (!parsed) return Json("<invalid>");
  return *parsed;
}

/// Fails every write and/or append with a fixed text and counts the calls.
class FailingWriter : public OverlayWriter {
 public:
  FailingWriter(bool failWrite, bool failAppend) : failWrite_(failWrite), failAppend_(failAppend) {}
  tl::expected<void, std::string> write(std::string_view bytes,
                                        const std::filesystem::path& target) override {
    ++writes;
    if (failWrite_) return tl::unexpected(std::string("disk full"));
    return OtaDurableFile::write(bytes, target);
  }
  tl::expected<void, std::string> append(std::string_view bytes,
                                         const std::filesystem::path& target) override {
    ++appends;
    if (failAppend_) return tl::unexpected(std::string("disk full"));
    return OtaDurableFile::append(bytes, target);
  }
  int writes = 0, appends = 0;

 private:
  bool failWrite_, failAppend_;
};

}  // namespace quibex::testing
