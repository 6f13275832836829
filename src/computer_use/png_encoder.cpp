#include "computer_use/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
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
  std::vector<std::uint8_t> tail;  // the compressed rows of the calling thread's share
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor;
};

constexpr int kCompressionLevel = 1;
// Below this many bytes of scanlines one thread does everything: a second one would cost
// more to start than it saves.
constexpr std::size_t kSplitBytes = 256 * 1024;
// The share of the rows the helper thread compresses. It runs zlib, which can end its part
// of the stream without ending the stream; libdeflate, about 1.4 times as fast, takes the
// rest and ends it.
constexpr double kHelperShare = 0.42;

// Scanlines [first, last): filter byte 2 ("up": each byte minus the byte above it) + RGB,
// made in one pass over the B, G, R, X words. Rows equal to the one above (common on a
// desktop) are all zeros.
void filterRows(const CapturedImage& image, std::uint8_t* raw, std::size_t first,
                std::size_t last) {
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t rowBytes = 1 + width * 3;
  for (std::size_t y = first; y < last; ++y) {
    const std::uint8_t* src = image.pixels.data() + y * width * 4;
    const std::uint8_t* previous = y > 0 ? src - width * 4 : nullptr;
    std::uint8_t* dst = raw + y * rowBytes;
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
  }
}

// Raw deflate of `size` bytes that does not end the stream: zlib's blocks, closed by a sync
// flush (an empty stored block) so that more deflate data can follow on a byte boundary.
bool deflateUnfinished(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out) {
  z_stream z{};
  if (deflateInit2(&z, kCompressionLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  out.resize(deflateBound(&z, size) + 64);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&z, Z_SYNC_FLUSH);
  bool ok = status == Z_OK && z.avail_in == 0 && z.avail_out > 0;
  out.resize(z.total_out);
  deflateEnd(&z);
  return ok;
}

}  // namespace

std::optional<std::string> encodePng(const CapturedImage& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  if (image.pixels.size() != width * height * 4) return std::nullopt;
  const std::size_t rowBytes = 1 + width * 3;
  if (rowBytes * height > 0xFFFFFFFFu / 2) return std::nullopt;  // beyond one chunk or zlib

  thread_local Scratch scratch;
  if (!scratch.compressor) scratch.compressor.reset(libdeflate_alloc_compressor(kCompressionLevel));
  if (!scratch.compressor) return std::nullopt;
  std::vector<std::uint8_t>& raw = scratch.raw;
  raw.resize(rowBytes * height);

  // The zlib stream: header, the deflate data, the Adler-32 of the scanlines. A large frame
  // is cut in two at a row: a helper thread filters and compresses the top part, this
  // thread the bottom part, and the two deflate parts follow each other in the stream.
  const std::size_t splitRow = rowBytes * height >= kSplitBytes && height >= 2
                                   ? static_cast<std::size_t>(height * kHelperShare)
                                   : 0;
  std::vector<std::uint8_t> head;  // the helper's deflate part
  bool headOk = true;
  std::uint32_t headAdler = 1;
  std::thread helper;
  if (splitRow > 0) {
    try {
      helper = std::thread([&] {
        try {
          filterRows(image, raw.data(), 0, splitRow);
          headAdler = libdeflate_adler32(1, raw.data(), splitRow * rowBytes);
          headOk = deflateUnfinished(raw.data(), splitRow * rowBytes, head);
        } catch (const std::exception&) {
          headOk = false;
        }
      });
    } catch (const std::exception&) {
      // No thread to be had: this thread does the helper's share first.
      filterRows(image, raw.data(), 0, splitRow);
      headAdler = libdeflate_adler32(1, raw.data(), splitRow * rowBytes);
      headOk = deflateUnfinished(raw.data(), splitRow * rowBytes, head);
    }
  }
  const std::uint8_t* tailData = raw.data() + splitRow * rowBytes;
  const std::size_t tailSize = raw.size() - splitRow * rowBytes;
  filterRows(image, raw.data(), splitRow, height);
  const std::uint32_t tailAdler = libdeflate_adler32(1, tailData, tailSize);
  std::vector<std::uint8_t>& tail = scratch.tail;
  tail.resize(libdeflate_deflate_compress_bound(scratch.compressor.get(), tailSize));
  const std::size_t tailCompressed = libdeflate_deflate_compress(
      scratch.compressor.get(), tailData, tailSize, tail.data(), tail.size());
  if (helper.joinable()) helper.join();
  if (tailCompressed == 0 || !headOk) return std::nullopt;
  const std::uint32_t adler = splitRow > 0
                                  ? static_cast<std::uint32_t>(adler32_combine(
                                        headAdler, tailAdler, static_cast<z_off_t>(tailSize)))
                                  : tailAdler;

  std::string out;
  const std::size_t idatSize = 2 + head.size() + tailCompressed + 4;
  out.reserve(idatSize + 64);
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
  // IDAT, written in place: the length, the type, the zlib stream, the CRC of the last two.
  putBigEndian(out, static_cast<std::uint32_t>(idatSize));
  const std::size_t crcStart = out.size();
  out.append("IDAT", 4);
  out.append("\x78\x01", 2);  // deflate, 32 KB window, fastest compression
  out.append(reinterpret_cast<const char*>(head.data()), head.size());
  out.append(reinterpret_cast<const char*>(tail.data()), tailCompressed);
  putBigEndian(out, adler);
  putBigEndian(out, libdeflate_crc32(0, out.data() + crcStart, out.size() - crcStart));
  putChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace quibex
