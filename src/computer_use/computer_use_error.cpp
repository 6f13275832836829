#include "computer_use/computer_use_error.h"

#include <algorithm>
#include <cmath>

namespace quibex {

ComputerUseError ComputerUseError::outOfBounds(std::int64_t x, std::int64_t y, std::int64_t width,
                                               std::int64_t height) {
  ComputerUseError e;
  e.kind = Kind::outOfBounds;
  e.x = x;
  e.y = y;
  e.width = width;
  e.height = height;
  return e;
}

namespace {
ComputerUseError make(ComputerUseError::Kind kind, std::string message) {
  ComputerUseError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}
}  // namespace

ComputerUseError ComputerUseError::displayUnavailable(std::string m) {
  return make(Kind::displayUnavailable, std::move(m));
}
ComputerUseError ComputerUseError::permissionDenied(std::string m) {
  return make(Kind::permissionDenied, std::move(m));
}
ComputerUseError ComputerUseError::unsupported(std::string m) {
  return make(Kind::unsupported, std::move(m));
}
ComputerUseError ComputerUseError::interrupted(std::string m) {
  return make(Kind::interrupted, std::move(m));
}
ComputerUseError ComputerUseError::backend(std::string m) {
  return make(Kind::backend, std::move(m));
}

std::string ComputerUseError::text() const {
  switch (kind) {
    case Kind::outOfBounds:
      return "coordinates (" + std::to_string(x) + ", " + std::to_string(y) +
             ") are outside display bounds (" + std::to_string(width) + "x" +
             std::to_string(height) + ")";
    case Kind::displayUnavailable:
      return "display unavailable: " + message;
    case Kind::permissionDenied:
      return "permission denied: " + message;
    case Kind::unsupported:
      return "action not supported on this backend: " + message;
    case Kind::interrupted:
      return "interrupted: " + message;
    case Kind::backend:
      return "backend error: " + message;
  }
  return "backend error: " + message;
}

std::int32_t computerUseScrollUnits(std::int64_t amount) {
  if (amount <= 0) return 0;
  if (amount < computerUseMaxScrollUnits) return static_cast<std::int32_t>(amount);
  return computerUseMaxScrollUnits;
}

std::uint64_t computerUseNanoseconds(double seconds) {
  if (std::isnan(seconds) || seconds < 0) return 0;
  return static_cast<std::uint64_t>(std::min(seconds, computerUseMaxActionSeconds) * 1e9);
}

}  // namespace quibex
