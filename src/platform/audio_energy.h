// Relative energy of captured audio and the voice test the speech service makes before it
// transcribes. Audio is measured in blocks of 100 ms (1600 samples at 16 kHz): a block's
// level is its RMS in dBFS; its relative energy is how far that level stands above the
// noise floor, on a 0...1 scale where 1 is a full-scale signal. The noise floor is the
// quietest block seen so far in the recording, but never higher than -50 dBFS (so a
// recording that starts with speech still counts it as speech) nor lower than -80 dBFS.
// Pure; EnergyMeter is used by one thread at a time.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace quibex {

inline constexpr std::size_t kEnergyBlockSamples = 1600;

class EnergyMeter {
 public:
  /// Feeds captured samples; each completed 100 ms block appends one value to `history`.
  void add(std::span<const float> samples, std::vector<float>& history);
  void reset();

 private:
  double blockSquares_ = 0;
  std::size_t blockCount_ = 0;
  double floorDb_ = -50.0;
};

/// True when any of the newest `seconds` of `history` (one value per 100 ms, rounded up to
/// whole blocks) is above `silenceThreshold`.
bool isVoiceDetected(const std::vector<float>& history, double seconds, float silenceThreshold);

}  // namespace quibex
