#include "extension/frame_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <unistd.h>

#include "base/file_io.h"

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

}  // namespace

std::optional<DecodedMessage> decodeMessage(std::string_view payload) {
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
