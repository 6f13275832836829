// Screen rectangles as the side panel and the window tiling reason about them: origin at
// the bottom-left of the desktop, y growing upwards, units of pixels. X11 puts the origin at
// the top-left; the desktop implementations convert once, with `flipped`, where they talk
// to the X server. Plain values; safe on any thread.
#pragma once

#include <algorithm>

namespace quibex {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double maxX() const { return x + width; }
  double minY() const { return y; }
  double maxY() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

/// The same rectangle in the other vertical convention of a coordinate space
/// `spaceHeight` high: bottom-left origin to top-left origin and back (the map is its own
/// inverse). A rectangle with y 0 and height 875 in a space 900 high has its top-left
/// corner at y 25.
inline Rect flipped(const Rect& r, double spaceHeight) {
  return {r.x, spaceHeight - r.maxY(), r.width, r.height};
}

/// The overlap of two rectangles; width and height 0 when they do not meet.
inline Rect intersection(const Rect& a, const Rect& b) {
  double x0 = std::max(a.minX(), b.minX()), x1 = std::min(a.maxX(), b.maxX());
  double y0 = std::max(a.minY(), b.minY()), y1 = std::min(a.maxY(), b.maxY());
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace quibex
