// Pictures of a GNOME Shell session for the desktop tests, taken by the shell itself over the
// session bus: only the shell sees what a person sees (Wayland windows and XWayland ones,
// the top bar, notifications). The shell serves its screenshot interface to known screenshot
// tools only, so the first call makes this process's connection the owner of the screenshot
// tool's name, as that tool does. Blocking calls on the calling thread.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace quibex::test {

struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;  // top-left origin, pixels
};

/// Saves the whole screen (or only `area`) as a PNG at `png`; the error text when the shell
/// is not there or refused.
[[nodiscard]] tl::expected<void, std::string> gnomeShellScreenshot(
    const std::filesystem::path& png, std::optional<ScreenArea> area = std::nullopt);

/// The colour of one pixel of the screen (red, green, blue); nothing when it could not be
/// read.
std::optional<std::array<int, 3>> gnomeShellPixel(int x, int y);

/// How many different colours the screen shows in `area`; nothing when it could not be read.
/// A page that painted only its background shows one.
std::optional<int> gnomeShellColourCount(ScreenArea area);

}  // namespace quibex::test
