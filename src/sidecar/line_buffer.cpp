#include "sidecar/line_buffer.h"

#include <cstdint>
#include <cstring>

namespace quibex {

namespace {

bool isWhitespace(std::uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the (valid) code point starting at s[i].
std::uint32_t decodeAt(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[k]));
  };
  std::uint32_t c = b(i);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xE0) {
    len = 2;
    return ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
  }
  if (c < 0xF0) {
    len = 3;
    return ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
         (b(i + 3) & 0x3F);
}

// Hands the repaired, trimmed text of one raw line to `onLine` unless it is blank.
void emitLine(std::string_view raw, std::string& scratch,
              const std::function<void(std::string_view)>& onLine) {
  std::string_view text = raw;
  if (!isValidUtf8(raw)) {
    scratch = repairUtf8(raw);
    text = scratch;
  }
  text = trimWhitespace(text);
  if (!text.empty()) onLine(text);
}

}  // namespace

std::string_view trimWhitespace(std::string_view s) {
  auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && plain(s.front()) && plain(s.back())) return s;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len;
    if (!isWhitespace(decodeAt(s, start, len))) break;
    start += len;
  }
  std::size_t end = s.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t len;
    if (!isWhitespace(decodeAt(s, lead, len))) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

void LineBuffer::feed(std::string_view bytes,
                      const std::function<void(std::string_view line)>& onLine) {
  std::lock_guard lock(mutex_);
  // Bytes before the first line feed of this chunk complete the buffered tail; the rest
  // is split straight from `bytes` without copying it into the buffer first.
  const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
  if (!lf) {
    buffer_.append(bytes);
    return;
  }
  std::size_t first = static_cast<const char*>(lf) - bytes.data();
  if (buffer_.empty()) {
    emitLine(bytes.substr(0, first), scratch_, onLine);
  } else {
    buffer_.append(bytes.substr(0, first));
    emitLine(buffer_, scratch_, onLine);
    buffer_.clear();
  }
  std::size_t pos = first + 1;
  while (pos < bytes.size()) {
    lf = std::memchr(bytes.data() + pos, '\n', bytes.size() - pos);
    if (!lf) break;
    std::size_t end = static_cast<const char*>(lf) - bytes.data();
    emitLine(bytes.substr(pos, end - pos), scratch_, onLine);
    pos = end + 1;
  }
  buffer_.assign(bytes.substr(pos));
  if (buffer_.capacity() > (1u << 20) && buffer_.size() < (1u << 16)) buffer_.shrink_to_fit();
  if (scratch_.capacity() > (1u << 20)) std::string().swap(scratch_);
}

std::vector<std::string> LineBuffer::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

void LineBuffer::reset() {
  std::lock_guard lock(mutex_);
  buffer_.clear();
}

}  // namespace quibex
