#include "computer_use/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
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

// The rows of a large frame are cut in two at this share: a helper thread filters and
// compresses the top part, the calling thread the rest, at the same speed.
constexpr double kHelperShare = 0.5;
// Below this many bytes of scanlines one thread does everything: a second one would cost
// more to start than it saves.
constexpr std::size_t kSplitBytes = 256 * 1024;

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

// The compressor: one dynamic Huffman block per part, its matches found greedily with one
// candidate per hash of the next four bytes (no chains, no lazy matching). Filtered screen
// content is mostly long runs of zeros (rows that repeat the one above) and short repeated
// differences; one candidate finds nearly all of them, so the output is about as small as a
// general deflate at its fastest level, in a fraction of the time.

constexpr int kLitLenSymbols = 286;
constexpr int kDistanceSymbols = 30;
constexpr int kEndOfBlock = 256;
constexpr std::size_t kMinMatch = 4;
constexpr std::size_t kMaxMatch = 258;
constexpr std::size_t kWindow = 32768;
constexpr int kHashBits = 15;

// Length symbols 257..285 and distance symbols 0..29: the first value of each and its
// count of extra bits.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct ValueCode {
  std::uint16_t symbol;
  std::uint8_t extraBits;
  std::uint16_t extra;
};

constexpr std::array<ValueCode, kMaxMatch + 1> makeLengthCodes() {
  std::array<ValueCode, kMaxMatch + 1> table{};
  for (std::size_t length = 3; length <= kMaxMatch; ++length) {
    int i = 28;
    while (kLengthBase[i] > length) --i;
    table[length] = {static_cast<std::uint16_t>(257 + i), kLengthExtra[i],
                     static_cast<std::uint16_t>(length - kLengthBase[i])};
  }
  return table;
}
constexpr auto kLengthCodes = makeLengthCodes();

// Distance symbols: distances up to 256 by themselves, longer ones by 128s (every symbol
// from 257 on spans a multiple of 128).
constexpr std::array<std::uint8_t, 512> makeDistanceSymbols() {
  std::array<std::uint8_t, 512> table{};
  for (std::size_t d = 1; d <= kWindow; ++d) {
    int i = 29;
    while (kDistanceBase[i] > d) --i;
    if (d <= 256)
      table[d - 1] = static_cast<std::uint8_t>(i);
    else
      table[256 + ((d - 1) >> 7)] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kDistanceSymbolOf = makeDistanceSymbols();

int distanceSymbol(std::size_t distance) {
  return distance <= 256 ? kDistanceSymbolOf[distance - 1]
                         : kDistanceSymbolOf[256 + ((distance - 1) >> 7)];
}

// A token: a literal byte (below 256), or a match of length << 16 | distance with the top
// bit set.
constexpr std::uint32_t kMatchFlag = 0x80000000u;

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Writes the tokens for data to `tokens` (room for one per byte), counting each symbol as
// it goes; returns the number of tokens.
std::size_t findMatches(const std::uint8_t* data, std::size_t size,
                        std::vector<std::uint32_t>& table, std::uint32_t* tokens,
                        std::uint32_t* litLenCounts, std::uint32_t* distanceCounts) {
  std::uint32_t* const first = tokens;
  table.assign(std::size_t{1} << kHashBits, 0);  // positions + 1; 0 for none
  std::size_t i = 0;
  while (i + kMinMatch <= size) {
    const std::uint32_t word = load32(data + i);
    const std::uint32_t hash = (word * 2654435761u) >> (32 - kHashBits);
    const std::size_t candidate = table[hash];
    table[hash] = static_cast<std::uint32_t>(i + 1);
    if (candidate && i + 1 - candidate <= kWindow && load32(data + candidate - 1) == word) {
      const std::uint8_t* from = data + candidate - 1;
      const std::size_t limit = std::min(kMaxMatch, size - i);
      std::size_t length = kMinMatch;
      while (length + 8 <= limit) {
        std::uint64_t a, b;
        std::memcpy(&a, from + length, 8);
        std::memcpy(&b, data + i + length, 8);
        if (a != b) break;
        length += 8;
      }
      while (length < limit && from[length] == data[i + length]) ++length;
      const std::size_t distance = i + 1 - candidate;
      *tokens++ = kMatchFlag | static_cast<std::uint32_t>(length << 16) |
                  static_cast<std::uint32_t>(distance);
      ++litLenCounts[kLengthCodes[length].symbol];
      ++distanceCounts[distanceSymbol(distance)];
      i += length;
      continue;
    }
    *tokens++ = data[i];
    ++litLenCounts[data[i]];
    ++i;
  }
  for (; i < size; ++i) {
    *tokens++ = data[i];
    ++litLenCounts[data[i]];
  }
  return static_cast<std::size_t>(tokens - first);
}

// Code lengths of at most maxLength bits for the symbols with a non-zero count, forming a
// complete prefix code (every decoder accepts it); symbols without a count get 0. At least
// two symbols must have a count.
void huffmanLengths(const std::uint32_t* counts, int symbols, int maxLength,
                    std::uint8_t* lengths) {
  std::vector<int> used;
  for (int s = 0; s < symbols; ++s) {
    lengths[s] = 0;
    if (counts[s]) used.push_back(s);
  }
  std::stable_sort(used.begin(), used.end(), [&](int a, int b) { return counts[a] < counts[b]; });
  // Huffman's construction with two queues: the leaves in order of count, and the inner
  // nodes, which are made in order of weight.
  const std::size_t leaves = used.size();
  std::vector<std::uint64_t> weight(2 * leaves - 1);
  std::vector<std::size_t> parent(2 * leaves - 1, 0);
  for (std::size_t i = 0; i < leaves; ++i) weight[i] = counts[used[i]];
  std::size_t nextLeaf = 0, nextInner = leaves;
  auto takeLightest = [&](std::size_t made) {
    if (nextLeaf < leaves && (nextInner >= made || weight[nextLeaf] <= weight[nextInner]))
      return nextLeaf++;
    return nextInner++;
  };
  for (std::size_t made = leaves; made < 2 * leaves - 1; ++made) {
    std::size_t a = takeLightest(made);
    std::size_t b = takeLightest(made);
    weight[made] = weight[a] + weight[b];
    parent[a] = parent[b] = made;
  }
  std::vector<int> depth(2 * leaves - 1, 0);
  for (std::size_t i = 2 * leaves - 2; i-- > 0;) depth[i] = depth[parent[i]] + 1;
  // Lengths past the limit are cut to it, then codes are lengthened one at a time until
  // the code is complete again (the way zlib-style encoders limit their trees).
  std::vector<std::uint32_t> perLength(maxLength + 1, 0);
  for (std::size_t i = 0; i < leaves; ++i) ++perLength[std::min(depth[i], maxLength)];
  std::uint64_t total = 0;
  for (int l = 1; l <= maxLength; ++l) total += std::uint64_t{perLength[l]} << (maxLength - l);
  while (total > (std::uint64_t{1} << maxLength)) {
    --perLength[maxLength];
    for (int l = maxLength - 1; l > 0; --l)
      if (perLength[l]) {
        --perLength[l];
        perLength[l + 1] += 2;
        break;
      }
    --total;
  }
  // The longest codes go to the rarest symbols.
  std::size_t next = 0;
  for (int l = maxLength; l > 0; --l)
    for (std::uint32_t k = 0; k < perLength[l]; ++k)
      lengths[used[next++]] = static_cast<std::uint8_t>(l);
}

// Canonical codes for the lengths, bit-reversed as deflate sends them (first bit lowest).
void canonicalCodes(const std::uint8_t* lengths, int symbols, std::uint16_t* codes) {
  std::uint16_t perLength[16] = {}, next[16] = {};
  for (int s = 0; s < symbols; ++s) ++perLength[lengths[s]];
  perLength[0] = 0;
  std::uint16_t code = 0;
  for (int l = 1; l < 16; ++l) {
    code = static_cast<std::uint16_t>((code + perLength[l - 1]) << 1);
    next[l] = code;
  }
  for (int s = 0; s < symbols; ++s) {
    const int l = lengths[s];
    if (!l) continue;
    std::uint16_t c = next[l]++, reversed = 0;
    for (int i = 0; i < l; ++i)
      reversed = static_cast<std::uint16_t>((reversed << 1) | ((c >> i) & 1));
    codes[s] = reversed;
  }
}

// Writes bits first-bit-lowest into a buffer with at least 8 bytes to spare past the end.
class BitWriter {
 public:
  explicit BitWriter(std::uint8_t* out) : out_(out) {}
  void put(std::uint32_t bits, int count) {
    acc_ |= std::uint64_t{bits} << used_;
    used_ += count;
    if (used_ >= 32) {
      for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(acc_ >> (8 * i));
      out_ += 4;
      acc_ >>= 32;
      used_ -= 32;
    }
  }
  // Pads to a whole byte and returns the end of the data.
  std::uint8_t* finish() {
    while (used_ > 0) {
      *out_++ = static_cast<std::uint8_t>(acc_);
      acc_ >>= 8;
      used_ = used_ > 8 ? used_ - 8 : 0;
    }
    return out_;
  }

 private:
  std::uint8_t* out_;
  std::uint64_t acc_ = 0;
  int used_ = 0;
};

// The largest output compressPart can write for `size` bytes: every byte a literal of at
// most 15 bits, plus the block's header and the closing empty stored block.
std::size_t compressBound(std::size_t size) { return size * 15 / 8 + 1024; }

struct PartScratch {
  std::vector<std::uint32_t> table;
  // Tokens, written without a size check per token: not a vector, whose growth would
  // also clear the memory first.
  std::unique_ptr<std::uint32_t[]> tokens;
  std::size_t tokenRoom = 0;
};

// Raw deflate of data as one dynamic block. A final part ends the stream; any other ends
// with an empty stored block so that the next part starts on a byte boundary. Returns the
// bytes written to out (sized by compressBound).
std::size_t compressPart(const std::uint8_t* data, std::size_t size, bool final,
                         PartScratch& scratch, std::uint8_t* out) {
  std::uint32_t counts[kLitLenSymbols] = {};
  std::uint32_t distanceCounts[kDistanceSymbols] = {};
  if (scratch.tokenRoom < size) {
    scratch.tokens.reset(new std::uint32_t[size]);
    scratch.tokenRoom = size;
  }
  const std::size_t tokenCount =
      findMatches(data, size, scratch.table, scratch.tokens.get(), counts, distanceCounts);
  counts[kEndOfBlock] = 1;
  if (size == 0) counts[0] = 1;  // a complete code needs two symbols
  // Two distance codes at least, used or not, keep every decoder content.
  int usedDistances = 0;
  for (std::uint32_t c : distanceCounts) usedDistances += c != 0;
  for (int d = 0; usedDistances < 2; ++d)
    if (!distanceCounts[d]) {
      distanceCounts[d] = 1;
      ++usedDistances;
    }
  std::uint8_t lengths[kLitLenSymbols + kDistanceSymbols];
  huffmanLengths(counts, kLitLenSymbols, 15, lengths);
  huffmanLengths(distanceCounts, kDistanceSymbols, 15, lengths + kLitLenSymbols);
  std::uint16_t codes[kLitLenSymbols] = {};
  std::uint16_t distanceCodes[kDistanceSymbols] = {};
  canonicalCodes(lengths, kLitLenSymbols, codes);
  canonicalCodes(lengths + kLitLenSymbols, kDistanceSymbols, distanceCodes);
  const std::uint8_t* distanceLengths = lengths + kLitLenSymbols;

  int litLenCount = kLitLenSymbols;
  while (litLenCount > 257 && lengths[litLenCount - 1] == 0) --litLenCount;
  int distanceCount = kDistanceSymbols;
  while (distanceCount > 1 && distanceLengths[distanceCount - 1] == 0) --distanceCount;
  // The code lengths themselves are sent with a code of their own over 0..15 (no repeat
  // symbols: a few hundred lengths do not need them).
  std::uint8_t sent[kLitLenSymbols + kDistanceSymbols];
  std::memcpy(sent, lengths, static_cast<std::size_t>(litLenCount));
  std::memcpy(sent + litLenCount, distanceLengths, static_cast<std::size_t>(distanceCount));
  const int sentLengths = litLenCount + distanceCount;
  std::uint32_t lengthCounts[19] = {};
  for (int i = 0; i < sentLengths; ++i) ++lengthCounts[sent[i]];
  int distinct = 0;
  for (std::uint32_t c : lengthCounts) distinct += c != 0;
  if (distinct < 2) ++lengthCounts[sent[0] == 0 ? 1 : 0];
  std::uint8_t lengthLengths[19];
  huffmanLengths(lengthCounts, 19, 7, lengthLengths);
  std::uint16_t lengthCodes[19] = {};
  canonicalCodes(lengthLengths, 19, lengthCodes);
  static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                              11, 4,  12, 3, 13, 2, 14, 1, 15};
  int orderCount = 19;
  while (orderCount > 4 && lengthLengths[kOrder[orderCount - 1]] == 0) --orderCount;

  BitWriter bits(out);
  bits.put(final ? 1 : 0, 1);
  bits.put(2, 2);  // dynamic Huffman codes
  bits.put(static_cast<std::uint32_t>(litLenCount - 257), 5);
  bits.put(static_cast<std::uint32_t>(distanceCount - 1), 5);
  bits.put(static_cast<std::uint32_t>(orderCount - 4), 4);
  for (int i = 0; i < orderCount; ++i) bits.put(lengthLengths[kOrder[i]], 3);
  for (int i = 0; i < sentLengths; ++i) bits.put(lengthCodes[sent[i]], lengthLengths[sent[i]]);

  for (std::size_t t = 0; t < tokenCount; ++t) {
    const std::uint32_t token = scratch.tokens[t];
    if (!(token & kMatchFlag)) {
      bits.put(codes[token], lengths[token]);
      continue;
    }
    const std::size_t length = (token >> 16) & 0x1FF;
    const std::size_t distance = token & 0xFFFF;
    const ValueCode& l = kLengthCodes[length];
    bits.put(codes[l.symbol], lengths[l.symbol]);
    bits.put(l.extra, l.extraBits);
    const int d = distanceSymbol(distance);
    bits.put(distanceCodes[d], distanceLengths[d]);
    bits.put(static_cast<std::uint32_t>(distance - kDistanceBase[d]), kDistanceExtra[d]);
  }
  bits.put(codes[kEndOfBlock], lengths[kEndOfBlock]);
  if (!final) {
    bits.put(0, 3);  // an empty stored block, not final
    std::uint8_t* end = bits.finish();
    const std::uint8_t empty[4] = {0, 0, 0xFF, 0xFF};
    std::memcpy(end, empty, 4);
    return static_cast<std::size_t>(end + 4 - out);
  }
  return static_cast<std::size_t>(bits.finish() - out);
}

// Buffers kept per thread between screenshots: allocating and faulting in a few megabytes
// costs as much as the compression itself.
struct Scratch {
  std::vector<std::uint8_t> raw;
  std::vector<std::uint8_t> head;  // the compressed rows of the helper's share
  std::vector<std::uint8_t> tail;  // the compressed rows of the calling thread's share
  PartScratch headPart, tailPart;
};

}  // namespace

std::optional<std::string> encodePng(const CapturedImage& image) {
  if (image.width <= 0 || image.height <= 0) return std::nullopt;
  const std::size_t width = static_cast<std::size_t>(image.width);
  const std::size_t height = static_cast<std::size_t>(image.height);
  if (image.pixels.size() != width * height * 4) return std::nullopt;
  const std::size_t rowBytes = 1 + width * 3;
  if (rowBytes * height > 0xFFFFFFFFu / 2) return std::nullopt;  // beyond one chunk or zlib

  thread_local Scratch scratch;
  std::vector<std::uint8_t>& raw = scratch.raw;
  raw.resize(rowBytes * height);

  // The zlib stream: header, the deflate data, the Adler-32 of the scanlines. A large frame
  // is cut in two at a row: a helper thread filters and compresses the top part, this
  // thread the bottom part, and the two deflate parts follow each other in the stream.
  const std::size_t splitRow =
      rowBytes * height >= kSplitBytes && height >= 2
          ? static_cast<std::size_t>(static_cast<double>(height) * kHelperShare)
          : 0;
  std::vector<std::uint8_t>& head = scratch.head;
  std::size_t headCompressed = 0;
  std::uint32_t headAdler = 1;
  auto compressHead = [&] {
    filterRows(image, raw.data(), 0, splitRow);
    headAdler = libdeflate_adler32(1, raw.data(), splitRow * rowBytes);
    headCompressed =
        compressPart(raw.data(), splitRow * rowBytes, false, scratch.headPart, head.data());
  };
  std::thread helper;
  if (splitRow > 0) {
    head.resize(compressBound(splitRow * rowBytes));
    try {
      helper = std::thread(compressHead);
    } catch (const std::exception&) {
      compressHead();  // no thread to be had: this thread does the helper's share first
    }
  } else {
    head.clear();
  }
  const std::uint8_t* tailData = raw.data() + splitRow * rowBytes;
  const std::size_t tailSize = raw.size() - splitRow * rowBytes;
  filterRows(image, raw.data(), splitRow, height);
  const std::uint32_t tailAdler = libdeflate_adler32(1, tailData, tailSize);
  std::vector<std::uint8_t>& tail = scratch.tail;
  tail.resize(compressBound(tailSize));
  const std::size_t tailCompressed =
      compressPart(tailData, tailSize, true, scratch.tailPart, tail.data());
  if (helper.joinable()) helper.join();
  const std::uint32_t adler = splitRow > 0
                                  ? static_cast<std::uint32_t>(adler32_combine(
                                        headAdler, tailAdler, static_cast<z_off_t>(tailSize)))
                                  : tailAdler;

  std::string out;
  const std::size_t idatSize = 2 + headCompressed + tailCompressed + 4;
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
  out.append(reinterpret_cast<const char*>(head.data()), headCompressed);
  out.append(reinterpret_cast<const char*>(tail.data()), tailCompressed);
  putBigEndian(out, adler);
  putBigEndian(out, libdeflate_crc32(0, out.data() + crcStart, out.size() - crcStart));
  putChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace quibex
