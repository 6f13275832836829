#include "base/utf8.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quibex {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p[i], or 0 with `consumed` set to the length of
// the maximal invalid subsequence there. The second byte's range depends on the lead
// (this is what rules out overlong forms, surrogates and values past U+10FFFF).
std::size_t sequenceAt(const unsigned char* p, std::size_t n, std::size_t i,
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

char32_t codePointOf(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    case 3:
      return (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) |
             (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
  }
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Sixty-four (where the processor has SSE2), then eight ASCII bytes at a time; most
    // text this program sees is nearly all ASCII.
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
    std::size_t len = sequenceAt(p, n, i, consumed);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

Utf8Scalar decodeUtf8(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (p[at] < 0x80) return {p[at], 1, true};
  std::size_t consumed = 0;
  std::size_t len = sequenceAt(p, bytes.size(), at, consumed);
  if (len == 0) return {kReplacementCharacter, consumed, false};
  return {codePointOf(p + at, len), len, true};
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
    std::size_t len = sequenceAt(p, n, i, consumed);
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

bool appendUtf8(std::string& out, char32_t cp) {
  bool scalar = isUnicodeScalar(cp);
  if (!scalar) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return scalar;
}

std::optional<std::u32string> decodeUtf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    Utf8Scalar s = decodeUtf8(bytes, at);
    if (!s.valid) return std::nullopt;
    out += s.codePoint;
    at += s.length;
  }
  return out;
}

}  // namespace quibex
