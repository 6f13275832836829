// Microphone capture through ALSA: 16 kHz mono float from the chosen PCM device (through
// ALSA's plug layer, which converts whatever the device delivers), read 100 ms at a time
// on a capture thread. Input devices are the PCM devices ALSA's hints list for capture;
// a device's id is a 32-bit hash of its ALSA name, so it stays the same across runs.
// Main loop only (the capture thread is internal).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/audio_capture.h"
#include "platform/audio_energy.h"

namespace quibex {

/// FNV-1a over the device's ALSA name.
std::uint32_t alsaDeviceId(std::string_view alsaName);

class AlsaAudioCapture final : public AudioCapture {
 public:
  AlsaAudioCapture();
  ~AlsaAudioCapture() override;
  AlsaAudioCapture(const AlsaAudioCapture&) = delete;
  AlsaAudioCapture& operator=(const AlsaAudioCapture&) = delete;

  /// ALSA has no access prompt: access is granted; a refusal shows when the device opens.
  void requestAccess(std::function<void(bool)> done) override { done(true); }
  tl::expected<void, AudioCaptureError> start(std::optional<std::uint32_t> device) override;
  SampleBuffer samples() const override;
  std::size_t sampleCount() const override;
  std::vector<float> relativeEnergy() const override;
  void stop() override;
  tl::expected<std::vector<AudioInputDevice>, std::string> inputDevices() override;

  /// The ALSA name of the device with `id` among the input devices, if any.
  std::optional<std::string> deviceName(std::uint32_t id);

 private:
  struct Hint {
    std::string name;
    std::string description;
  };
  tl::expected<std::vector<Hint>, std::string> captureHints();
  void join();

  mutable std::mutex mutex_;
  std::vector<float> buffer_;
  std::vector<float> energy_;
  EnergyMeter meter_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stopFlag_;
  int wakeFd_ = -1;
};

}  // namespace quibex
