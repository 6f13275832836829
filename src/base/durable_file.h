// Durable whole-file writes and appends. A reader (or a crash at any instant) sees the
// old content or the new content, never a mixture: the bytes go to a temporary file in the
// same folder (target + "." + process id + "." + UUID + ".tmp", a name other programs
// sharing the folder recognise as a stray), are flushed to disk, renamed over the target,
// and the folder is flushed so the rename itself survives a power loss. Safe on any
// thread; concurrent writers of one path each land whole, the last rename wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quibex {

/// Replaces `path` with `bytes`. Missing parent folders are created. On failure the
/// target is untouched and the temporary file removed; the error names the step.
/// `mode` applies to a newly created file (an existing file's mode is kept).
[[nodiscard]] tl::expected<void, std::string> writeFileDurably(const std::filesystem::path& path,
                                                               std::string_view bytes,
                                                               unsigned mode = 0644);

/// Appends `bytes` with O_APPEND and flushes them to disk; creates the file if needed.
[[nodiscard]] tl::expected<void, std::string> appendDurably(const std::filesystem::path& path,
                                                            std::string_view bytes);

/// The temporary file a durable write of `target` uses: `target` + "." + this process's
/// id + "." + a fresh upper-case UUID + ".tmp".
std::filesystem::path durableTemporaryPath(const std::filesystem::path& target);

/// For a file name of that shape, the name of the target it was meant to replace; nullopt
/// for any other name. A crash during a write leaves at most one such file per write.
std::optional<std::string_view> durableWriteTarget(std::string_view fileName);

/// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> readFile(const std::filesystem::path& path);
/// The same into `out` (replacing what it held, keeping its capacity); false on failure.
bool readFileInto(const std::filesystem::path& path, std::string& out);

}  // namespace quibex
