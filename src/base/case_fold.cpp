#include "base/case_fold.h"

#include <locale.h>
#include <wctype.h>

#include "base/utf8.h"

namespace quibex {

namespace {

// A UTF-8 character-type locale for towlower_l, created once and never freed. Falls back
// to ASCII-only lower-casing when no UTF-8 locale is installed.
locale_t utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!l) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

char asciiLower(unsigned char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

}  // namespace

std::string foldCase(std::string_view text) {
  // ASCII up to the first other byte, in place.
  std::string out(text);
  std::size_t i = 0;
  for (; i < out.size(); ++i) {
    auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80) break;
    out[i] = asciiLower(c);
  }
  if (i == out.size()) return out;
  out.resize(i);
  locale_t loc = utf8Locale();
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += asciiLower(c);
      ++i;
      continue;
    }
    Utf8Scalar s = decodeUtf8(text, i);
    if (!s.valid) {
      out.append(text.substr(i, s.length));  // kept as it stands
    } else {
      char32_t cp = s.codePoint;
      if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
      appendUtf8(out, cp);
    }
    i += s.length;
  }
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return foldCase(a) == foldCase(b);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  return foldCase(haystack).find(foldCase(needle)) != std::string::npos;
}

}  // namespace quibex
