// Live microphone capture for dictation: 16 kHz mono 32-bit float samples into a growing
// buffer, plus one relative energy value per 100 ms of audio for voice detection. The
// capture runs on its own thread; every call here is made on the main loop and returns
// at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "platform/speech_engine.h"

namespace quibex {

/// An audio input device; `id` stays the same across runs while the device keeps its name.
struct AudioInputDevice {
  std::uint32_t id = 0;
  std::string name;
  friend bool operator==(const AudioInputDevice&, const AudioInputDevice&) = default;
};

struct AudioCaptureError {
  /// The system refused access to the microphone (as opposed to any other failure).
  bool permissionDenied = false;
  std::string description;
};

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  /// Asks for microphone access when the desktop has such a permission; `done` runs once
  /// on the main loop with whether access is granted.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  /// Starts capturing from `device` (absent: the system default) into a fresh buffer.
  virtual tl::expected<void, AudioCaptureError> start(std::optional<std::uint32_t> device) = 0;
  /// Everything captured since `start`, as one array.
  virtual SampleBuffer samples() const = 0;
  virtual std::size_t sampleCount() const = 0;
  /// One value in 0...1 per 100 ms captured since `start`, oldest first (see audio_energy.h).
  virtual std::vector<float> relativeEnergy() const = 0;
  /// Stops capturing; the buffer keeps what was captured until the next `start`.
  virtual void stop() = 0;
  /// The input devices in the system's order, or the reason they could not be listed.
  virtual tl::expected<std::vector<AudioInputDevice>, std::string> inputDevices() = 0;
};

}  // namespace quibex
