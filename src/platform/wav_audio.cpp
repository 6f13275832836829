#include "platform/wav_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "platform/speech_engine.h"

namespace quibex {

namespace {

std::uint32_t le32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

// One sample of `bits` at `p` as -1...1.
double readSample(const unsigned char* p, std::uint16_t format, int bits) {
  if (format == kFormatFloat) {
    if (bits == 32) {
      float f;
      std::memcpy(&f, p, 4);
      return f;
    }
    double d;
    std::memcpy(&d, p, 8);
    return d;
  }
  switch (bits) {
    case 8:
      return (static_cast<int>(p[0]) - 128) / 128.0;
    case 16:
      return static_cast<std::int16_t>(p[0] | p[1] << 8) / 32768.0;
    case 24: {
      std::int32_t v = p[0] | p[1] << 8 | p[2] << 16;
      if (v & 0x800000) v -= 0x1000000;
      return v / 8388608.0;
    }
    default: {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return v / 2147483648.0;
    }
  }
}

}  // namespace

tl::expected<std::vector<float>, std::string> decodeWavTo16kMono(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
    return tl::unexpected(std::string("not a WAV file"));
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::string_view data;
  bool haveFormat = false, haveData = false;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::string_view id = bytes.substr(pos, 4);
    std::uint32_t size = le32(bytes, pos + 4);
    std::size_t body = pos + 8;
    std::size_t available = bytes.size() - body;
    if (id == "fmt ") {
      if (size < 16 || available < 16) return tl::unexpected(std::string("truncated format chunk"));
      format = le16(bytes, body);
      channels = le16(bytes, body + 2);
      rate = le32(bytes, body + 4);
      bits = le16(bytes, body + 14);
      if (format == kFormatExtensible && size >= 26 && available >= 26)
        format = le16(bytes, body + 24);
      haveFormat = true;
    } else if (id == "data") {
      // Streams written before their length was known carry 0 or 0xFFFFFFFF here.
      data = bytes.substr(body, std::min<std::size_t>(size, available));
      if (size == 0 || size == 0xFFFFFFFFu) data = bytes.substr(body);
      haveData = true;
      break;
    }
    std::size_t next = body + static_cast<std::size_t>(size) + (size & 1);
    if (next <= pos || next > bytes.size()) break;
    pos = next;
  }
  if (!haveFormat) return tl::unexpected(std::string("no format chunk"));
  if (!haveData) return tl::unexpected(std::string("no data chunk"));
  bool supported =
      (format == kFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
      (format == kFormatFloat && (bits == 32 || bits == 64));
  if (!supported)
    return tl::unexpected("unsupported sample format " + std::to_string(format) + "/" +
                          std::to_string(bits) + " bits");
  if (channels == 0 || rate == 0 || rate > 1'000'000)
    return tl::unexpected(std::string("invalid channel count or sample rate"));

  std::size_t frameBytes = static_cast<std::size_t>(bits / 8) * channels;
  std::size_t frames = data.size() / frameBytes;
  std::vector<float> mono(frames);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::uint16_t c = 0; c < channels; ++c)
      sum += readSample(p + f * frameBytes + c * (bits / 8), format, bits);
    double v = sum / channels;
    mono[f] = std::isfinite(v) ? static_cast<float>(std::clamp(v, -1.0, 1.0)) : 0.0f;
  }
  if (rate == static_cast<std::uint32_t>(kSpeechSampleRate) || mono.empty()) return mono;

  double step = static_cast<double>(rate) / kSpeechSampleRate;
  auto outCount = static_cast<std::size_t>(static_cast<double>(frames) / step);
  std::vector<float> out(outCount);
  for (std::size_t i = 0; i < outCount; ++i) {
    double at = static_cast<double>(i) * step;
    auto j = static_cast<std::size_t>(at);
    double frac = at - static_cast<double>(j);
    float a = mono[j];
    float b = j + 1 < frames ? mono[j + 1] : a;
    out[i] = static_cast<float>(a + (b - a) * frac);
  }
  return out;
}

std::string encodeWav16(const std::vector<float>& samples, int sampleRate) {
  auto put32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
  };
  auto put16 = [](std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string out = "RIFF";
  put32(out, 36 + dataBytes);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, kFormatPcm);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(sampleRate));
  put32(out, static_cast<std::uint32_t>(sampleRate) * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, dataBytes);
  for (float s : samples) {
    auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    put16(out, static_cast<std::uint16_t>(v));
  }
  return out;
}

}  // namespace quibex
