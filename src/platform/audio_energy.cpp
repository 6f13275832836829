#include "platform/audio_energy.h"

#include <algorithm>
#include <cmath>

namespace quibex {

namespace {
constexpr double kHighestFloorDb = -50.0;
constexpr double kLowestFloorDb = -80.0;
}  // namespace

void EnergyMeter::add(std::span<const float> samples, std::vector<float>& history) {
  for (float s : samples) {
    blockSquares_ += static_cast<double>(s) * s;
    if (++blockCount_ < kEnergyBlockSamples) continue;
    double rms = std::sqrt(blockSquares_ / static_cast<double>(kEnergyBlockSamples));
    double db = rms > 0 ? 20.0 * std::log10(rms) : kLowestFloorDb;
    db = std::clamp(db, kLowestFloorDb, 0.0);
    floorDb_ = std::clamp(std::min(floorDb_, db), kLowestFloorDb, kHighestFloorDb);
    history.push_back(static_cast<float>(std::clamp((db - floorDb_) / -floorDb_, 0.0, 1.0)));
    blockSquares_ = 0;
    blockCount_ = 0;
  }
}

void EnergyMeter::reset() {
  blockSquares_ = 0;
  blockCount_ = 0;
  floorDb_ = kHighestFloorDb;
}

bool isVoiceDetected(const std::vector<float>& history, double seconds, float silenceThreshold) {
  if (!(seconds > 0)) return false;
  auto blocks = static_cast<std::size_t>(std::ceil(seconds * 10.0 - 1e-9));
  blocks = std::min(blocks, history.size());
  return std::any_of(history.end() - static_cast<std::ptrdiff_t>(blocks), history.end(),
                     [&](float e) { return e > silenceThreshold; });
}

}  // namespace quibex
