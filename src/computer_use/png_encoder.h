// A fast PNG writer for screenshots: 8-bit RGB, one IDAT chunk, rows filtered with "up"
// and compressed with one dynamic Huffman block per part, its matches found with a single
// hash probe per position. A large frame is compressed on two threads: a helper compresses
// the top rows, the caller the rest, and the two parts join into one stream. Safe on any thread
// (each thread keeps its own buffers between calls).
#pragma once

#include <optional>
#include <string>

#include "platform/computer_desktop.h"

namespace quibex {

/// The PNG file of a captured frame; nullopt for an empty or inconsistent frame or when
/// compression fails.
std::optional<std::string> encodePng(const CapturedImage& image);

}  // namespace quibex
