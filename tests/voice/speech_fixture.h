// Real speech for the integration tests and the benchmark: espeak-ng renders a phrase, and a
// player feeds it in real time into an ALSA capture device named "quibex_speech" (a plug in
// front of a `file` device whose input is a FIFO; there is no sound card). The device is
// declared in a private ~/.asoundrc, where it is also the default device: construct a
// SpeechDevice before anything uses ALSA.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quibex::testing {

/// `text` spoken by espeak-ng as 16 kHz mono samples (empty on failure).
std::vector<float> speak(const std::string& text, int wordsPerMinute = 150);

/// The test capture device and its player. Points HOME and XDG_CONFIG_HOME at a private
/// folder holding the ALSA configuration, for this test process.
class SpeechDevice {
 public:
  static constexpr const char* kName = "quibex_speech";
  static constexpr const char* kDescription = "Quibex test speech";

  SpeechDevice();
  ~SpeechDevice();
  SpeechDevice(const SpeechDevice&) = delete;
  SpeechDevice& operator=(const SpeechDevice&) = delete;

  /// Plays `samples` in real time, then silence until the next play or destruction.
  void play(std::vector<float> samples);
  /// True once everything given to `play` has been written.
  bool finishedPlaying() const { return queued_.load() == 0; }
  const std::filesystem::path& home() const { return home_; }

 private:
  void run();
  std::filesystem::path home_;
  std::filesystem::path fifo_;
  int fd_ = -1;
  std::mutex mutex_;
  std::vector<float> pending_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quibex::testing
