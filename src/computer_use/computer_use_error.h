// ComputerUseError: the failures of the desktop backend, each with the text that becomes
// the `error` of a computer-use result. Also the fixed messages the backend produces.
// Value type; pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quibex {

struct ComputerUseError {
  enum class Kind {
    outOfBounds,
    displayUnavailable,
    permissionDenied,
    unsupported,
    interrupted,
    backend
  };

  Kind kind = Kind::backend;
  /// The message of every case but `outOfBounds`.
  std::string message;
  /// The point and the display size of `outOfBounds`.
  std::int64_t x = 0, y = 0, width = 0, height = 0;

  static ComputerUseError outOfBounds(std::int64_t x, std::int64_t y, std::int64_t width,
                                      std::int64_t height);
  static ComputerUseError displayUnavailable(std::string message);
  static ComputerUseError permissionDenied(std::string message);
  static ComputerUseError unsupported(std::string message);
  static ComputerUseError interrupted(std::string message);
  static ComputerUseError backend(std::string message);

  /// The result text, e.g. "coordinates (1600, 20) are outside display bounds (1512x982)".
  std::string text() const;

  friend bool operator==(const ComputerUseError&, const ComputerUseError&) = default;
};

/// The messages the backend and the session produce. The first sentence of each
/// permission text is fixed (callers match it); the rest gives this desktop's directions.
namespace ComputerUseTexts {
inline constexpr std::string_view userTakeover =
    "The user moved the mouse or used the keyboard while Quibex was using raw desktop input. "
    "Quibex yielded control; take a fresh screenshot before retrying.";
inline constexpr std::string_view accessibilityRequired =
    "Accessibility permission required. Quibex could not reach the desktop's accessibility bus "
    "(AT-SPI). Turn on assistive technologies in your desktop's accessibility settings (or "
    "start at-spi-bus-launcher in this session), then try again.";
inline constexpr std::string_view inputMonitoringRequired =
    "Input Monitoring permission is required for safe raw mouse and keyboard fallback. This X "
    "server does not report raw input events with their source device (XInput 2.2), so Quibex "
    "cannot tell your input from its own; use an X server with XInput 2.2 or newer, then try "
    "again.";
inline constexpr std::string_view inputMonitoringBroken =
    "Input Monitoring is enabled but Quibex could not observe user input. Watching XInput 2 raw "
    "events on this display failed; restart Quibex, then try again.";
inline constexpr std::string_view noEventSource =
    "failed to create private XTest event source (the X server has no XTEST extension)";
inline constexpr std::string_view mouseEventFailed = "failed to create mouse event";
inline constexpr std::string_view scrollEventFailed = "failed to create scroll event";
inline constexpr std::string_view keyboardEventFailed = "failed to create keyboard event";
inline constexpr std::string_view buttonAlreadyHeld = "left mouse button is already held by Quibex";
inline constexpr std::string_view hitTestFailed = "Accessibility hit test failed: ";
inline constexpr std::string_view actionFailed =
    "Accessibility action failed without a safe fallback: ";
inline constexpr std::string_view insertionFailed =
    "Accessibility text insertion failed without a safe fallback: ";
inline constexpr std::string_view unrecognizedKeyCombo = "unrecognized key combo: ";
inline constexpr std::string_view pngFailed = "failed to PNG-encode screenshot";
inline constexpr std::string_view decodeFailed = "failed to decode computer-use action: ";
inline constexpr std::string_view callerGone =
    "cancelled: the sidecar that asked for this action has gone";
inline constexpr std::string_view ownWindow =
    "that point is on one of Quibex's own windows, which computer use leaves alone";
}  // namespace ComputerUseTexts

/// Longest key hold, in seconds.
inline constexpr double computerUseMaxActionSeconds = 30.0;
/// Largest scroll amount of one action.
inline constexpr std::int32_t computerUseMaxScrollUnits = 10000;

/// 0 for amounts of 0 or less, the amount below the maximum, the maximum otherwise.
std::int32_t computerUseScrollUnits(std::int64_t amount);
/// 0 for NaN or negative seconds, else min(seconds, 30) in nanoseconds.
std::uint64_t computerUseNanoseconds(double seconds);

}  // namespace quibex
