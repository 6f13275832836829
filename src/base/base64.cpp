#include "base/base64.h"

#include <array>
#include <cstdint>

namespace quibex {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> makeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kTable = makeTable();
}  // namespace

std::string base64Encode(std::string_view in) {
  // Written into place: a screenshot is half a megabyte, and appending one character at a
  // time costs several times the encoding itself.
  std::string out((in.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    if (last) {
      if (in[i + 3] == '=') pad = (in[i + 2] == '=') ? 2 : 1;
    }
    int8_t v[4];
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = kTable[static_cast<unsigned char>(in[i + k])];
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2) {
      if (v[1] & 0x0F) return std::nullopt;
      out += char((v[0] << 2) | (v[1] >> 4));
    } else if (pad == 1) {
      if (v[2] & 0x03) return std::nullopt;
      out += char((v[0] << 2) | (v[1] >> 4));
      out += char(((v[1] & 0x0F) << 4) | (v[2] >> 2));
    } else {
      out += char((v[0] << 2) | (v[1] >> 4));
      out += char(((v[1] & 0x0F) << 4) | (v[2] >> 2));
      out += char(((v[2] & 0x03) << 6) | v[3]);
    }
  }
  return out;
}

}  // namespace quibex
