// UTF-8: validation, decoding and encoding, the one copy the whole program uses.
// Well-formed means what Unicode says: no overlong forms, no surrogates, nothing past
// U+10FFFF. Bad bytes have one policy: each maximal invalid subsequence (the longest
// start of a sequence that could still have become valid, or one byte when none) stands
// for one U+FFFD, the substitution Unicode recommends and most decoders share.
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quibex {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

/// True when `bytes` is well-formed UTF-8. Runs of ASCII are checked many bytes at a time.
[[nodiscard]] bool isValidUtf8(std::string_view bytes);

/// One step of decoding.
struct Utf8Scalar {
  char32_t codePoint;  ///< the scalar value, or U+FFFD when `valid` is false
  std::size_t length;  ///< bytes consumed: the sequence, or the maximal invalid subsequence
  bool valid;
};

/// Decodes at `bytes[at]` (which must be inside `bytes`). Never consumes 0 bytes.
[[nodiscard]] Utf8Scalar decodeUtf8(std::string_view bytes, std::size_t at);

/// The scalar values of `bytes`, or nullopt when it is not well-formed.
[[nodiscard]] std::optional<std::u32string> decodeUtf8(std::string_view bytes);

/// `bytes` with each maximal invalid subsequence replaced by U+FFFD; valid text unchanged.
[[nodiscard]] std::string repairUtf8(std::string_view bytes);

/// Appends the encoding of `codePoint`. A value that is not a Unicode scalar (a surrogate,
/// or past U+10FFFF) is written as U+FFFD; the result is false then.
bool appendUtf8(std::string& out, char32_t codePoint);

/// True for U+0000..U+D7FF and U+E000..U+10FFFF.
[[nodiscard]] constexpr bool isUnicodeScalar(char32_t codePoint) {
  return codePoint < 0xD800 || (codePoint > 0xDFFF && codePoint <= 0x10FFFF);
}

}  // namespace quibex
