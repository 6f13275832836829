#include "base/js_escape.h"

#include "base/utf8.h"

namespace quibex {

std::string escapeForJS(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Text from outside (a link, a file name) may not be UTF-8: each bad sequence
      // becomes U+FFFD, as a browser would show it, instead of breaking the script.
      Utf8Scalar scalar = decodeUtf8(text, i);
      if (!scalar.valid) {
        out += "\\uFFFD";
        i += scalar.length - 1;
        continue;
      }
      if (scalar.codePoint == 0x2028 || scalar.codePoint == 0x2029) {
        out += scalar.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text.substr(i, scalar.length));
      }
      i += scalar.length - 1;
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          // Other control characters (NUL above all, which would end the script's text)
          // go in as escapes.
          static const char hex[] = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace quibex
