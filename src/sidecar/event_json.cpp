#include "sidecar/event_json.h"

#include <array>
#include <charconv>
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

// ASCII that stands for itself inside a string.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Recursive descent over the text; every method returns false to give the line back.
class QuickReader {
 public:
  explicit QuickReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool flatDocument(FlatJsonObject& out) {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        std::string key;
        if (p_ == end_ || *p_ != '"' || !string(key)) return false;
        skipSpace();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skipSpace();
        if (p_ == end_ || *p_ == '{' || *p_ == '[') return false;
        Json member;
        if (!value(member, 1)) return false;
        out.members.emplace_back(std::move(key), std::move(member));
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == '}') {
          ++p_;
          break;
        }
        if (*p_ != ',') return false;
        ++p_;
        skipSpace();
      }
    }
    skipSpace();
    return p_ == end_;
  }

  bool document(Json& out) {
    skipSpace();
    if (p_ == end_ || *p_ != '{') return false;
    if (!value(out, 0)) return false;
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, int depth) {
    if (depth > kQuickJsonDepth) return false;
    ++p_;  // '{'
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skipSpace();
      Json member;
      if (!value(member, depth)) return false;
      members[std::move(key)] = std::move(member);  // a repeated key: the last one wins
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  bool array(Json& out, int depth) {
    if (depth > kQuickJsonDepth) return false;
    ++p_;  // '['
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json element;
      if (!value(element, depth)) return false;
      elements.push_back(std::move(element));
      skipSpace();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skipSpace();
    }
  }

  // Integers only; a fraction, an exponent or a value beyond 64 bits is left to the
  // general parser, whose floating-point reading is the reference.
  bool number(Json& out) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    if (*start == '-') {
      std::int64_t v;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    } else {
      std::uint64_t v;
      auto r = std::from_chars(start, p_, v);
      if (r.ec != std::errc() || r.ptr != p_) return false;
      out = v;
    }
    return true;
  }

  // At the opening quote; leaves p_ after the closing one.
  bool string(std::string& out) {
    ++p_;
    const char* runStart = p_;
    bool nonAscii = false;
    for (;;) {
      while (end_ - p_ >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p_, 8);
        if (hasSpecialByte(word)) break;
        p_ += 8;
      }
      while (p_ != end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(runStart, p_);
        ++p_;
        break;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        nonAscii = true;
        ++p_;
        continue;
      }
      if (c != '\\') {
        ++p_;
        continue;
      }
      out.append(runStart, p_);
      if (!escape(out)) return false;
      runStart = p_;
    }
    // Escapes only ever add ASCII or well-formed sequences, so checking the result
    // checks the raw bytes.
    return !nonAscii || isValidUtf8(out);
  }

  // At a backslash; appends what it stands for.
  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int unit = hex4();
    if (unit < 0) return false;
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate on its own
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
    }
    appendUtf8(out, cp);
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  const char* p_;
  const char* end_;
};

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

const Json* FlatJsonObject::member(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

bool parseFlatEventObject(std::string_view line, FlatJsonObject& out) {
  out.members.clear();
  QuickReader reader(line);
  return reader.flatDocument(out);
}

std::optional<Json> parseEventObjectQuickly(std::string_view line) {
  Json out;
  QuickReader reader(line);
  if (!reader.document(out)) return std::nullopt;
  return out;
}

}  // namespace quibex
