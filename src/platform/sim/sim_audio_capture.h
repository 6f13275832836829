// In-memory audio capture for tests: the test appends audio (`feed`) and chooses the answers
// to access requests, starts and device listings; every call is recorded. One thread.
#pragma once

#include <optional>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/audio_energy.h"

namespace quibex {

class SimAudioCapture final : public AudioCapture {
 public:
  void requestAccess(std::function<void(bool)> done) override {
    ++accessRequests;
    done(accessGranted);
  }
  tl::expected<void, AudioCaptureError> start(std::optional<std::uint32_t> device) override {
    startedDevices.push_back(device);
    if (startError) return tl::unexpected(*startError);
    running = true;
    buffer_ = std::make_shared<std::vector<float>>();
    energy_.clear();
    meter_.reset();
    return {};
  }
  SampleBuffer samples() const override { return std::make_shared<std::vector<float>>(*buffer_); }
  std::size_t sampleCount() const override { return buffer_->size(); }
  std::vector<float> relativeEnergy() const override { return energy_; }
  void stop() override {
    ++stopCount;
    running = false;
  }
  tl::expected<std::vector<AudioInputDevice>, std::string> inputDevices() override {
    return devices;
  }

  /// Appends captured audio (energy is measured as the real capture measures it).
  void feed(const std::vector<float>& samples) {
    buffer_->insert(buffer_->end(), samples.begin(), samples.end());
    meter_.add(samples, energy_);
  }
  /// `seconds` of a steady tone at `amplitude` (0 is digital silence).
  void feedTone(double seconds, float amplitude) {
    std::vector<float> s(static_cast<std::size_t>(seconds * kSpeechSampleRate));
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = (i % 20 < 10) ? amplitude : -amplitude;
    feed(s);
  }

  bool accessGranted = true;
  std::optional<AudioCaptureError> startError;
  tl::expected<std::vector<AudioInputDevice>, std::string> devices;
  int accessRequests = 0;
  int stopCount = 0;
  bool running = false;
  std::vector<std::optional<std::uint32_t>> startedDevices;

 private:
  std::shared_ptr<std::vector<float>> buffer_ = std::make_shared<std::vector<float>>();
  std::vector<float> energy_;
  EnergyMeter meter_;
};

}  // namespace quibex
