#include "base/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quibex {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at p[i], or 0 with `consumed` set to the length of the
// maximal subpart to replace.
std::size_t validSequence(const unsigned char* p, std::size_t n, std::size_t i,
                          std::size_t& consumed) {
  unsigned char c = p[i];
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  std::size_t j = i + 1;
  if (j < n && p[j] >= lo && p[j] <= hi) {
    ++j;
    while (j < i + len && j < n && p[j] >= 0x80 && p[j] <= 0xBF) ++j;
  }
  if (j - i == len) return len;
  consumed = j - i;
  return 0;
}

}  // namespace

bool isValidUtf8(std::string_view raw) {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    // Sixty-four (where the processor has SSE2), then eight ASCII bytes at a time; log output is
    // nearly all ASCII.
#if defined(__SSE2__)
    while (i + 64 <= n) {
      const auto* v = reinterpret_cast<const __m128i*>(p + i);
      __m128i any = _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                 _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3)));
      if (_mm_movemask_epi8(any) != 0) break;
      i += 64;
    }
#endif
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    std::size_t len = validSequence(p, n, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string repairUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    std::size_t consumed = 0;
    std::size_t len = validSequence(p, n, i, consumed);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += consumed;
    }
  }
  return out;
}

}  // namespace quibex
