// WAV files as speech engines read them: any RIFF/WAVE file with integer PCM (8, 16, 24 or
// 32 bits) or IEEE float (32 or 64 bits) samples, any channel count and sample rate,
// becomes 16 kHz mono float samples (channels averaged, rate converted linearly). Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

/// The audio of a WAV file as 16 kHz mono samples, or what is wrong with it.
[[nodiscard]] tl::expected<std::vector<float>, std::string> decodeWavTo16kMono(
    std::string_view bytes);

/// A 16-bit PCM mono WAV file of `samples` at `sampleRate` (clipped to -1...1).
std::string encodeWav16(const std::vector<float>& samples, int sampleRate);

}  // namespace quibex
