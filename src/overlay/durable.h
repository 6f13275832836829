// Durable writes of the overlay's files, and the small writer interface every overlay
// operation that changes a file goes through, so a caller can run the same procedure as a
// dry run or against a writer that fails. Stateless; safe on any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

namespace OtaDurableFile {
/// Replaces `target` whole (temporary file, fsync, rename, folder fsync). On failure the
/// target is untouched; a crash leaves at most a stray temporary file beside it.
[[nodiscard]] tl::expected<void, std::string> write(std::string_view bytes,
                                                    const std::filesystem::path& target);
/// Appends `bytes` and flushes them to disk; creates the file and its folders if needed.
[[nodiscard]] tl::expected<void, std::string> append(std::string_view bytes,
                                                     const std::filesystem::path& target);
}  // namespace OtaDurableFile

class OverlayWriter {
 public:
  virtual ~OverlayWriter() = default;
  [[nodiscard]] virtual tl::expected<void, std::string> write(
      std::string_view bytes, const std::filesystem::path& target) = 0;
  [[nodiscard]] virtual tl::expected<void, std::string> append(
      std::string_view bytes, const std::filesystem::path& target) = 0;
};

/// The real one: OtaDurableFile.
class DurableOverlayWriter : public OverlayWriter {
 public:
  tl::expected<void, std::string> write(std::string_view bytes,
                                        const std::filesystem::path& target) override {
    return OtaDurableFile::write(bytes, target);
  }
  tl::expected<void, std::string> append(std::string_view bytes,
                                         const std::filesystem::path& target) override {
    return OtaDurableFile::append(bytes, target);
  }
};

/// Touches nothing, reports success and remembers what it was asked to write: the
/// writer of a dry run.
class DryRunOverlayWriter : public OverlayWriter {
 public:
  tl::expected<void, std::string> write(std::string_view bytes,
                                        const std::filesystem::path& target) override {
    writes.push_back({target, std::string(bytes)});
    return {};
  }
  tl::expected<void, std::string> append(std::string_view bytes,
                                         const std::filesystem::path& target) override {
    appends.push_back({target, std::string(bytes)});
    return {};
  }
  struct Entry {
    std::filesystem::path target;
    std::string bytes;
  };
  std::vector<Entry> writes, appends;
};

}  // namespace quibex
