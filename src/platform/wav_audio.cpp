#include "platform/wav_audio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// Where the bytes come from: a file read with pread, or bytes in memory.
struct Source {
  int fd = -1;
  std::string_view memory;
  std::uint64_t size = 0;

  // Up to `n` bytes at `offset` (fewer at the end).
  tl::expected<std::string, std::string> readAt(std::uint64_t offset, std::size_t n) const {
    if (offset >= size) return std::string();
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - offset));
    if (fd < 0) return std::string(memory.substr(static_cast<std::size_t>(offset), n));
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0)
        return tl::unexpected("cannot read the file: " + std::string(std::strerror(errno)));
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
};

// Bytes of the source read per step: bounds memory whatever the frame size.
constexpr std::size_t kBlockBytes = 1 << 20;

}  // namespace

struct WavStreamReader::State {
  Source source;
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::uint64_t dataOffset = 0, frames = 0;
  std::size_t frameBytes = 0;
  std::uint64_t outCount = 0;

  std::uint64_t framesRead = 0;  // source frames read so far
  std::uint64_t outIndex = 0;    // next output sample
  std::vector<float> pending;    // mono source frames from pendingBase on
  std::uint64_t pendingBase = 0;

  ~State() {
    if (source.fd >= 0) ::close(source.fd);
  }

  tl::expected<void, std::string> parseHeader() {
    auto head = source.readAt(0, 12);
    if (!head) return tl::unexpected(head.error());
    if (head->size() < 12 || head->substr(0, 4) != "RIFF" || head->substr(8, 4) != "WAVE")
      return tl::unexpected(std::string("not a WAV file"));
    bool haveFormat = false, haveData = false;
    std::uint64_t dataSize = 0;
    std::uint64_t pos = 12;
    while (pos + 8 <= source.size) {
      auto header = source.readAt(pos, 8);
      if (!header) return tl::unexpected(header.error());
      std::string_view id = std::string_view(*header).substr(0, 4);
      std::uint32_t size = le32(*header, 4);
      std::uint64_t body = pos + 8;
      std::uint64_t available = source.size - body;
      if (id == "fmt ") {
        if (size < 16 || available < 16)
          return tl::unexpected(std::string("truncated format chunk"));
        auto fmt = source.readAt(body, std::min<std::size_t>(size, 26));
        if (!fmt) return tl::unexpected(fmt.error());
        format = le16(*fmt, 0);
        channels = le16(*fmt, 2);
        rate = le32(*fmt, 4);
        bits = le16(*fmt, 14);
        if (format == kFormatExtensible && fmt->size() >= 26) format = le16(*fmt, 24);
        haveFormat = true;
      } else if (id == "data") {
        // Streams written before their length was known carry 0 or 0xFFFFFFFF here.
        dataOffset = body;
        dataSize = (size == 0 || size == 0xFFFFFFFFu) ? available
                                                      : std::min<std::uint64_t>(size, available);
        haveData = true;
        break;
      }
      std::uint64_t next = body + size + (size & 1);
      if (next > source.size) break;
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
    if (channels == 0 || rate == 0)
      return tl::unexpected(std::string("invalid channel count or sample rate"));
    if (rate < kMinWavSampleRate || rate > kMaxWavSampleRate)
      return tl::unexpected("unsupported sample rate " + std::to_string(rate) + " Hz (" +
                            std::to_string(kMinWavSampleRate) + " to " +
                            std::to_string(kMaxWavSampleRate) + " Hz)");
    frameBytes = static_cast<std::size_t>(bits / 8) * channels;
    frames = dataSize / frameBytes;
    outCount = frames * kSpeechSampleRate / rate;
    return {};
  }

  // Appends the next block of source frames, averaged to mono, to `pending`.
  tl::expected<void, std::string> readBlock() {
    std::uint64_t count = std::min<std::uint64_t>(
        frames - framesRead, std::max<std::size_t>(1, kBlockBytes / frameBytes));
    auto bytes = source.readAt(dataOffset + framesRead * frameBytes,
                               static_cast<std::size_t>(count * frameBytes));
    if (!bytes) return tl::unexpected(bytes.error());
    if (bytes->size() < count * frameBytes)
      return tl::unexpected(std::string("the file ended early"));
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
    for (std::uint64_t f = 0; f < count; ++f) {
      double sum = 0;
      for (std::uint16_t c = 0; c < channels; ++c)
        sum += readSample(p + f * frameBytes + c * (bits / 8), format, bits);
      double v = sum / channels;
      pending.push_back(std::isfinite(v) ? static_cast<float>(std::clamp(v, -1.0, 1.0)) : 0.0f);
    }
    framesRead += count;
    return {};
  }

  tl::expected<std::vector<float>, std::string> read(std::size_t maxSamples) {
    std::vector<float> out;
    maxSamples = std::max<std::size_t>(1, maxSamples);
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(maxSamples, outCount - outIndex)));
    while (out.size() < maxSamples && outIndex < outCount) {
      // Output i lies at source frame i * rate / 16000: whole part j, fraction frac.
      std::uint64_t scaled = outIndex * rate;
      std::uint64_t j = scaled / kSpeechSampleRate;
      // Output i interpolates source frames j and j + 1 (j alone at the very end).
      std::uint64_t needed = std::min(j + 2, frames);
      if (pendingBase + pending.size() < needed) {
        // Frames before j are no longer needed.
        if (j > pendingBase) {
          auto drop =
              static_cast<std::size_t>(std::min<std::uint64_t>(j - pendingBase, pending.size()));
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(drop));
          pendingBase += drop;
        }
        if (auto r = readBlock(); !r) return tl::unexpected(r.error());
        continue;
      }
      double frac = static_cast<double>(scaled % kSpeechSampleRate) / kSpeechSampleRate;
      float a = pending[static_cast<std::size_t>(j - pendingBase)];
      float b = j + 1 < frames ? pending[static_cast<std::size_t>(j + 1 - pendingBase)] : a;
      out.push_back(static_cast<float>(a + (b - a) * frac));
      ++outIndex;
    }
    return out;
  }
};

WavStreamReader::WavStreamReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
WavStreamReader::WavStreamReader(WavStreamReader&&) noexcept = default;
WavStreamReader& WavStreamReader::operator=(WavStreamReader&&) noexcept = default;
WavStreamReader::~WavStreamReader() = default;

tl::expected<WavStreamReader, std::string> WavStreamReader::open(
    const std::filesystem::path& path) {
  auto state = std::make_unique<State>();
  state->source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (state->source.fd < 0)
    return tl::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(state->source.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return tl::unexpected(path.string() + " is not a readable file");
  state->source.size = static_cast<std::uint64_t>(st.st_size);
  if (auto parsed = state->parseHeader(); !parsed) return tl::unexpected(parsed.error());
  return WavStreamReader(std::move(state));
}

tl::expected<WavStreamReader, std::string> WavStreamReader::over(std::string_view bytes) {
  auto state = std::make_unique<State>();
  state->source.memory = bytes;
  state->source.size = bytes.size();
  if (auto parsed = state->parseHeader(); !parsed) return tl::unexpected(parsed.error());
  return WavStreamReader(std::move(state));
}

tl::expected<std::vector<float>, std::string> WavStreamReader::read(std::size_t maxSamples) {
  return state_->read(maxSamples);
}

std::uint64_t WavStreamReader::totalSamples() const { return state_->outCount; }

tl::expected<std::vector<float>, std::string> decodeWavTo16kMono(std::string_view bytes) {
  auto reader = WavStreamReader::over(bytes);
  if (!reader) return tl::unexpected(reader.error());
  auto total = reader->totalSamples();
  if (total == 0) return std::vector<float>{};
  return reader->read(static_cast<std::size_t>(total));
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
