// A fast PNG writer for screenshots: 8-bit RGB, one IDAT chunk, rows filtered with "up"
// and compressed at a fast level. A large frame is compressed on two threads: a helper
// compresses the top rows with zlib (whose part can end without ending the stream), the
// caller the rest with libdeflate. Safe on any thread (each thread keeps its own buffers
// between calls).
#pragma once

#include <optional>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

/// The PNG file of a captured frame; nullopt for an empty or inconsistent frame or when
/// compression fails.
std::optional<std::string> encodePng(const CapturedImage& image);

}  // namespace quibex
