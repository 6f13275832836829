// A fast PNG writer for screenshots: 8-bit RGB, one IDAT chunk, rows filtered with "up"
// and compressed by libdeflate at a fast level. Safe on any thread (each thread keeps its
// own buffers between calls).
#pragma once

#include <optional>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

/// The PNG file of a captured frame; nullopt for an empty or inconsistent frame or when
/// compression fails.
std::optional<std::string> encodePng(const CapturedImage& image);

}  // namespace quibex
