#include "sidecar/event_json.h"

#include <cstdint>
#include <cstring>

#include "base/utf8.h"

namespace quibex {

namespace {

// True when any byte of `word` is a quote, a backslash, a control character or non-ASCII.
bool hasSpecialByte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t quote = hasZero(word ^ (kOnes * '"'));
  std::uint64_t backslash = hasZero(word ^ (kOnes * '\\'));
  std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;  // a byte below 0x20
  return (quote | backslash | control | (word & kHighs)) != 0;
}

// True when the serialiser would print `s` between quotes unchanged: no quote, backslash
// or control character, and well-formed UTF-8.
bool printsVerbatim(const std::string& s) {
  const char* p = s.data();
  const char* end = p + s.size();
  bool nonAscii = false;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (hasSpecialByte(word)) {
      if (word & 0x8080808080808080ull) nonAscii = true;
      // Look closer at these eight bytes only.
      for (int i = 0; i < 8; ++i) {
        auto c = static_cast<unsigned char>(p[i]);
        if (c == '"' || c == '\\' || c < 0x20) return false;
      }
    }
    p += 8;
  }
  for (; p != end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return false;
    if (c >= 0x80) nonAscii = true;
  }
  return !nonAscii || isValidUtf8(s);
}

void appendString(std::string& out, const std::string& s) {
  if (printsVerbatim(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += dumpCompact(Json(s));
  }
}

void appendCompact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendCompact(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        appendCompact(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    default:
      out += dumpCompact(value);
  }
}

// About the length of the compact text, so a large action is written into one allocation.
std::size_t estimatedLength(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>())
        n += key.size() + 4 + estimatedLength(member);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const Json& element : value.get_ref<const Json::array_t&>())
        n += 1 + estimatedLength(element);
      return n;
    }
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    default:
      return 8;
  }
}

}  // namespace

std::string dumpCompactQuickly(const Json& value) {
  std::string out;
  out.reserve(estimatedLength(value));
  appendCompact(out, value);
  return out;
}

}  // namespace quibex
