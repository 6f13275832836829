#include "base/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/utf8.h"

namespace quibex {

namespace {

// The scalar at `i`, advancing past it; a maximal invalid subsequence reads as U+FFFD.
char32_t nextScalar(std::string_view s, size_t& i) {
  Utf8Scalar scalar = decodeUtf8(s, i);
  i += scalar.length;
  return scalar.codePoint;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = nextScalar(text, i);
    switch (cp) {
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x22:
        out += "\\\"";
        break;
      case 0x5C:
        out += "\\\\";
        break;
      default:
        if (cp < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          appendUtf8(out, cp);
        }
    }
  }
  out += '"';
}

// UTF-16 code unit order of two UTF-8 strings.
bool utf16Less(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  auto units = [](char32_t cp, char16_t u[2]) -> int {
    if (cp < 0x10000) {
      u[0] = static_cast<char16_t>(cp);
      return 1;
    }
    cp -= 0x10000;
    u[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
    u[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    return 2;
  };
  char16_t ua[2], ub[2];
  int na = 0, nb = 0, ka = 0, kb = 0;
  for (;;) {
    if (ka == na) {
      if (i >= a.size()) {
        na = 0;
      } else {
        na = units(nextScalar(a, i), ua);
      }
      ka = 0;
    }
    if (kb == nb) {
      if (j >= b.size()) {
        nb = 0;
      } else {
        nb = units(nextScalar(b, j), ub);
      }
      kb = 0;
    }
    if (na == 0 || nb == 0) return na == 0 && nb != 0;
    if (ua[ka] != ub[kb]) return ua[ka] < ub[kb];
    ++ka, ++kb;
  }
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (std::trunc(d) == d && std::fabs(d) < 9007199254740992.0) {
    out += std::to_string(static_cast<std::int64_t>(d));
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

void appendCanonical(std::string& out, const Json* v) {
  if (!v || v->is_null()) {
    out += "null";
  } else if (v->is_string()) {
    appendQuoted(out, v->get_ref<const std::string&>());
  } else if (v->is_boolean()) {
    out += v->get<bool>() ? "true" : "false";
  } else if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u < 9007199254740992ULL)
      out += std::to_string(u);
    else
      appendDouble(out, static_cast<double>(u));
  } else if (v->is_number_integer()) {
    auto i = v->get<std::int64_t>();
    if (i > -9007199254740992LL && i < 9007199254740992LL)
      out += std::to_string(i);
    else
      appendDouble(out, static_cast<double>(i));
  } else if (v->is_number_float()) {
    appendDouble(out, v->get<double>());
  } else if (v->is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(v->size());
    for (auto it = v->begin(); it != v->end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(),
              [](const std::string* a, const std::string* b) { return utf16Less(*a, *b); });
    out += '{';
    bool first = true;
    for (const std::string* key : keys) {
      if (!first) out += ',';
      first = false;
      appendQuoted(out, *key);
      out += ':';
      appendCanonical(out, &v->find(*key).value());
    }
    out += '}';
  } else if (v->is_array()) {
    out += '[';
    bool first = true;
    for (const Json& element : *v) {
      if (!first) out += ',';
      first = false;
      appendCanonical(out, &element);
    }
    out += ']';
  } else {
    out += "null";
  }
}

}  // namespace

std::string canonicalJSON(const Json* value) {
  std::string out;
  appendCanonical(out, value);
  return out;
}

std::string quoteJSON(std::string_view text) {
  std::string out;
  appendQuoted(out, text);
  return out;
}

}  // namespace quibex
