// WAV files as speech engines read them: any RIFF/WAVE file with integer PCM (8, 16, 24 or
// 32 bits) or IEEE float (32 or 64 bits) samples, any channel count and a sample rate from
// 4 000 to 384 000 Hz, becomes 16 kHz mono float samples (channels averaged, rate
// converted linearly). A file can be read whole or piece by piece; read piece by piece, a
// file of any length needs only the memory of one piece.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quibex {

/// The sample rates a WAV file may declare; audio outside them is not speech a listener
/// could follow, and converting it would make far too many or too few samples.
inline constexpr std::uint32_t kMinWavSampleRate = 4000;
inline constexpr std::uint32_t kMaxWavSampleRate = 384000;

/// The audio of a WAV file as 16 kHz mono samples, or what is wrong with it.
[[nodiscard]] tl::expected<std::vector<float>, std::string> decodeWavTo16kMono(
    std::string_view bytes);

/// Reads a WAV file as 16 kHz mono samples, a bounded piece at a time. Not thread-safe.
class WavStreamReader {
 public:
  /// Opens `path` and checks its header; the error says what is wrong with it.
  [[nodiscard]] static tl::expected<WavStreamReader, std::string> open(
      const std::filesystem::path& path);
  /// The same over bytes in memory (they must outlive the reader).
  [[nodiscard]] static tl::expected<WavStreamReader, std::string> over(std::string_view bytes);

  WavStreamReader(WavStreamReader&&) noexcept;
  WavStreamReader& operator=(WavStreamReader&&) noexcept;
  ~WavStreamReader();

  /// The next samples, at most `maxSamples` (at least 1 is asked for); empty at the end.
  [[nodiscard]] tl::expected<std::vector<float>, std::string> read(std::size_t maxSamples);
  /// How many 16 kHz samples the whole file makes.
  std::uint64_t totalSamples() const;

  struct State;

 private:
  explicit WavStreamReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// A 16-bit PCM mono WAV file of `samples` at `sampleRate` (clipped to -1...1).
std::string encodeWav16(const std::vector<float>& samples, int sampleRate);

}  // namespace quibex
