#include "computer_use/png_encoder.h"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quibex {

namespace {

void putBigEndian(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

void putChunk(std::string& out, const char type[4], const std::uint8_t* data, std::size_t size) {
  putBigEndian(out, static_cast<std::uint32_t>(size));
  std::size_t start = out.size();
  out.append(type, 4);
  if (size) out.append(reinterpret_cast<const char*>(data), size);
  std::uint32_t crc = libdeflate_crc32(0, out.data() + start, size + 4);
  putBigEndian(out, crc);
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Buffers and compressor kept per thread between screenshots: allocating and faulting in a
// few megabytes costs as much as the compression itself.
struct Scratch {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> idat;
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
};

constexpr int kCompressionLevel = 1;

}  // namespace

std::optional<std::string> encodePng(const CapturedImage& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  if (image.pixels.size() != width * height * 4) return std::nullopt;

  // Scanlines: filter byte 2 ("up": each byte minus the byte above it) + RGB, made in one
  // pass over the B, G, R, X words. Rows equal to the one above (common on a desktop) are
  // all zeros.
  thread_local Scratch scratch;
  const std::size_t rowBytes = 1 + width * 3;
  std::vector<std::uint8_t>& raw = scratch.raw;
  raw.resize(rowBytes * height);
  const std::uint8_t* previous = nullptr;
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* src = image.pixels.data() + y * width * 4;
    std::uint8_t* dst = raw.data() + y * rowBytes;
    dst[0] = 2;
    ++dst;
    if (previous && std::memcmp(previous, src, width * 4) == 0) {
      std::memset(dst, 0, width * 3);
    } else if (previous) {
      for (std::size_t x = 0; x < width; ++x, src += 4, previous += 4, dst += 3) {
        dst[0] = static_cast<std::uint8_t>(src[2] - previous[2]);
        dst[1] = static_cast<std::uint8_t>(src[1] - previous[1]);
        dst[2] = static_cast<std::uint8_t>(src[0] - previous[0]);
      }
    } else {
      for (std::size_t x = 0; x < width; ++x, src += 4, dst += 3) {
        dst[0] = src[2];
        dst[1] = src[1];
        dst[2] = src[0];
      }
    }
    previous = image.pixels.data() + y * width * 4;
  }

  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(1));
  if (!compressor) return std::nullopt;
  std::vector<std::uint8_t> idat(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
  std::size_t compressed =
      libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), idat.data(), idat.size());
  if (compressed == 0) return std::nullopt;

  std::string out;
  out.reserve(compressed + 64);
  out.append("\x89PNG\r\n\x1a\n", 8);
  std::uint8_t header[13];
  for (int i = 0; i < 4; ++i) {
    header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
    header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  }
  header[8] = 8;   // bit depth
  header[9] = 2;   // colour type: RGB
  header[10] = 0;  // deflate
  header[11] = 0;  // adaptive filtering
  header[12] = 0;  // no interlace
  putChunk(out, "IHDR", header, sizeof header);
  putChunk(out, "IDAT", idat.data(), compressed);
  putChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace quibex
