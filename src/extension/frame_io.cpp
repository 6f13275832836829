#include "extension/frame_io.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>

#include <unistd.h>

#include "base/file_io.h"
#include "base/utf8.h"

namespace quibex::extension {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Builds the document from the parser's events, leaving out values nested past the limit.
// Skipping needs only a counter, so a hostile depth costs no memory beyond the parser's
// own bit per level.
class BoundedBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& value) override {
    if (skipping_ > 0) return true;
    if (open_.size() == 1) {
      // A repeated member replaces the earlier one, cut or not.
      cutMembers_.erase(value);
      topKey_ = value;
    }
    key_ = std::move(value);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::set<std::string>& cutMembers() const { return cutMembers_; }

 private:
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    if (skipping_ == 0) place(std::move(value));
    return true;
  }
  bool open(Json container) {
    if (skipping_ > 0 || open_.size() >= kMaxMessageDepth) {
      if (skipping_++ == 0) {
        tooDeep_ = true;
        if (open_.size() >= 1 && open_.front()->is_object()) cutMembers_.insert(topKey_);
      }
      return true;
    }
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    if (skipping_ > 0) {
      --skipping_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  Json& root_;
  std::vector<Json*> open_;   ///< the containers being filled, outermost first
  std::size_t skipping_ = 0;  ///< levels inside a value that is left out
  std::string key_;
  std::string topKey_;
  bool tooDeep_ = false;
  std::set<std::string> cutMembers_;
};

std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool isHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

struct Scrubbed {
  std::string text;
  bool changed = false;
  std::optional<std::string> problem;
};

// The payload with what the strict parser refuses but a reader can still make sense of
// replaced: half a surrogate pair in an escape by the escape of U+FFFD, bytes that are not
// UTF-8 inside strings by U+FFFD, and numbers too large for a double by null. Only the
// last two count as problems. Anything else (broken syntax) is copied as it is, for the
// parser to refuse.
Scrubbed scrub(std::string_view in) {
  constexpr std::string_view kReplacementEscape = "\\ufffd";
  constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";
  constexpr std::size_t kShownNumber = 40;
  Scrubbed out;
  out.text.reserve(in.size());
  auto note = [&](std::string what) {
    out.changed = true;
    if (!out.problem) out.problem = std::move(what);
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < in.size() && in[i + 1] == 'u') {
        auto unit = hex4(in, i + 2);
        if (unit && isHighSurrogate(*unit) && i + 12 <= in.size() && in[i + 6] == '\\' &&
            in[i + 7] == 'u') {
          if (auto low = hex4(in, i + 8); low && isLowSurrogate(*low)) {
            out.text.append(in.substr(i, 12));
            i += 12;
            continue;
          }
        }
        if (unit && (isHighSurrogate(*unit) || isLowSurrogate(*unit))) {
          out.text.append(kReplacementEscape);
          out.changed = true;
          i += 6;
          continue;
        }
        out.text.append(in.substr(i, 2));
        i += 2;
        continue;
      } else if (c == '\\' && i + 1 < in.size()) {
        out.text.append(in.substr(i, 2));
        i += 2;
        continue;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        Utf8Scalar scalar = decodeUtf8(in, i);
        if (scalar.valid) {
          out.text.append(in.substr(i, scalar.length));
        } else {
          note("invalid UTF-8 at byte " + std::to_string(i));
          out.text.append(kReplacementUtf8);
        }
        i += scalar.length;
        continue;
      }
      out.text.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < in.size() && std::strchr("0123456789+-.eE", in[end]) && in[end] != '\0') ++end;
      std::string number(in.substr(i, end - i));
      double value = std::strtod(number.c_str(), nullptr);
      if (std::isinf(value)) {
        std::string shown =
            number.size() > kShownNumber ? number.substr(0, kShownNumber) + "..." : number;
        note("number out of range at byte " + std::to_string(i) + ": " + shown);
        out.text.append("null");
      } else {
        out.text.append(number);
      }
      i = end;
      continue;
    }
    out.text.push_back(c);
    ++i;
  }
  return out;
}

std::optional<DecodedMessage> parseBounded(std::string_view payload) {
  DecodedMessage decoded;
  BoundedBuilder builder(decoded.value);
  bool ok = false;
  try {
    ok = Json::sax_parse(payload.begin(), payload.end(), &builder);
  } catch (const Json::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  decoded.tooDeep = builder.tooDeep();
  for (const auto& key : builder.cutMembers()) decoded.value.erase(key);
  return decoded;
}

}  // namespace

std::optional<DecodedMessage> decodeMessage(std::string_view payload) {
  if (auto decoded = parseBounded(payload)) return decoded;
  // The strict reading failed; a second pass is paid only by such payloads.
  Scrubbed scrubbed = scrub(payload);
  if (!scrubbed.changed) return std::nullopt;
  auto decoded = parseBounded(scrubbed.text);
  if (decoded) decoded->problem = std::move(scrubbed.problem);
  return decoded;
}

FrameReader::FrameReader(int fd, std::uint32_t maxFrame) : fd_(fd), maxFrame_(maxFrame) {}

bool FrameReader::fill(std::size_t count) {
  while (buffer_.size() - start_ < count) {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    std::size_t have = buffer_.size();
    std::size_t want = std::max(count - have, kReadChunk);
    buffer_.resize(have + want);
    ssize_t got = ::read(fd_, buffer_.data() + have, want);
    if (got < 0 && errno == EINTR) {
      buffer_.resize(have);
      continue;
    }
    buffer_.resize(have + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) readError_ = true;
    if (got <= 0) return false;
  }
  return true;
}

bool FrameReader::skipPending() {
  while (skip_ > 0) {
    std::size_t buffered = buffer_.size() - start_;
    if (buffered > 0) {
      std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, buffered));
      start_ += drop;
      skip_ -= drop;
      continue;
    }
    buffer_.clear();
    start_ = 0;
    char scratch[kReadChunk];
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, sizeof scratch));
    ssize_t got = ::read(fd_, scratch, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) readError_ = true;
    if (got <= 0) return false;
    skip_ -= static_cast<std::uint64_t>(got);
  }
  return true;
}

FrameReader::Item FrameReader::next() {
  if (!skipPending()) return readError_ ? End::kReadError : End::kTruncated;
  if (!fill(4)) {
    if (readError_) return End::kReadError;
    return buffer_.size() == start_ ? End::kClean : End::kTruncated;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, buffer_.data() + start_, sizeof length);
  if (length > maxFrame_) {
    start_ += 4;
    skip_ = length;
    return Oversized{length};
  }
  if (!fill(4 + static_cast<std::size_t>(length)))
    return readError_ ? End::kReadError : End::kTruncated;
  Frame frame{std::string(buffer_.data() + start_ + 4, length)};
  start_ += 4 + length;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    // A large frame's buffer is not kept for the rest of the session.
    if (buffer_.capacity() > 4 * kReadChunk) buffer_.shrink_to_fit();
  }
  return frame;
}

FrameWriter::FrameWriter(int fd) : fd_(fd) {}

tl::expected<void, std::string> FrameWriter::write(std::string_view payload) {
  std::string bytes = frameBytes(payload);
  std::lock_guard lock(mutex_);
  if (auto w = writeAll(fd_, bytes); !w) return tl::unexpected(w.error().message());
  return {};
}

std::string encodeReply(const Json& reply) {
  std::string text = dumpCompact(reply);
  if (text.size() <= kMaxOutgoingFrame) return text;
  Json replaced{{"error", "Reply too large: " + std::to_string(text.size()) + " bytes"}};
  if (auto id = reply.find(kNativeMessageIdKey); id != reply.end()) {
    Json paired = replaced;
    paired[std::string(kNativeMessageIdKey)] = *id;
    std::string pairedText = dumpCompact(paired);
    if (pairedText.size() <= kMaxOutgoingFrame) return pairedText;
  }
  return dumpCompact(replaced);
}

std::string frameBytes(std::string_view payload) {
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  std::string bytes(sizeof length + payload.size(), '\0');
  std::memcpy(bytes.data(), &length, sizeof length);
  std::memcpy(bytes.data() + sizeof length, payload.data(), payload.size());
  return bytes;
}

}  // namespace quibex::extension
