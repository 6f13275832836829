// Whole native-messaging sessions from untrusted bytes: the input is everything a browser
// writes to the host's standard input, read through the real framing, message decoding,
// handler and reply encoding, against a sidecar whose answers depend on the request. Nothing
// may crash, and the output must be whole frames, each a JSON object within the browsers'
// limit, one per message object in order, each carrying its message's `_nativeMessageId`
// (checked against an independent reading of the input).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/user_defaults.h"
#include "extension/frame_io.h"
#include "extension/http_client.h"
#include "extension/native_messaging_host.h"
#include "extension/safari_web_extension_handler.h"

namespace {

using namespace quibex;
using namespace quibex::extension;

// Answers chosen by the request, so one input reaches every way a sidecar can answer.
class CannedSidecar final : public HttpClient {
 public:
  tl::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) override {
    std::size_t pick = std::hash<std::string>{}(request.url + request.body.value_or("")) % 8;
    switch (pick) {
      case 0:
        return HttpResponse{200, R"({"commands":[]})"};
      case 1:
        return HttpResponse{404, "{}"};
      case 2:
        return HttpResponse{500, "not json"};
      case 3:
        return HttpResponse{200, "[1,2]"};
      case 4:
        return HttpResponse{200, ""};
      case 5:  // the request's own body back, as a sidecar echoing an event would
        return HttpResponse{200, request.body.value_or("{}")};
      case 6:
        return HttpResponse{200, R"({"_nativeMessageId":"sidecar"})"};
      default:
        return tl::unexpected(HttpFailure{HttpFailure::Kind::kTransport, "Connection refused"});
    }
  }
};

class SilentLogger final : public Logger {
 public:
  void system(std::string_view) override {}
  void app(std::string_view) override {}
  void relay(std::string_view) override {}
};

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

int memoryFile(const char* name) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) violated("memfd_create");
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Deepest nesting of arrays and objects (a scalar is 0), without recursion.
std::size_t depthOf(const Json& value) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const Json& child : *node) stack.push_back({&child, depth + 1});
  }
  return deepest;
}

// What one reply's `_nativeMessageId` must be.
struct Expected {
  enum {
    kAny,
    kNone,
    kValue
  } rule = kNone;  ///< kAny: the message had none, so a sidecar
                   ///< answer may carry its own
  Json id;
};

std::vector<Expected> expectedReplies(std::string_view input) {
  std::vector<Expected> out;
  std::size_t at = 0;
  while (input.size() - at >= 4) {
    std::uint32_t length;
    std::memcpy(&length, input.data() + at, 4);
    at += 4;
    if (length > kMaxIncomingFrame) {
      out.push_back({});  // refused unread: an error with no id
      at += std::min<std::size_t>(length, input.size() - at);
      continue;
    }
    if (input.size() - at < length) break;
    auto message = parseJson(input.substr(at, length));
    if (!message) {
      // Not JSON to a strict reader. The host still answers a message it can read by
      // replacing what it said (a lone surrogate escape, bytes that are not UTF-8, a number
      // no double holds); which id it echoes then is checked by the extension host's tests.
      auto recovered = decodeMessage(input.substr(at, length));
      at += length;
      if (recovered && recovered->value.is_object()) out.push_back({Expected::kAny, {}});
      continue;
    }
    at += length;
    if (!message->is_object()) continue;
    Expected e;
    if (auto id = message->find(kNativeMessageIdKey); id == message->end()) {
      e.rule = Expected::kAny;
    } else if (depthOf(*id) + 1 <= kMaxMessageDepth) {
      e.rule = Expected::kValue;
      e.id = *id;
    }  // else the id itself runs past the nesting limit: not read, so not echoed
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The stored browser identifier lives in a file of this process, removed at exit.
  struct DefaultsFile {
    std::filesystem::path path =
        (std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                             : std::filesystem::temp_directory_path()) /
        ("native-frames-fuzz-" + std::to_string(::getpid()) + ".json");
    ~DefaultsFile() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static const DefaultsFile defaultsFile;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  int in = memoryFile("frames-in");
  int out = memoryFile("frames-out");
  if (::write(in, data, size) != static_cast<ssize_t>(size)) violated("write input");
  ::lseek(in, 0, SEEK_SET);

  CannedSidecar sidecar;
  SilentLogger logger;
  UserDefaults defaults(defaultsFile.path);
  SafariWebExtensionHandler handler(sidecar, defaults, "http://127.0.0.1:9", logger);
  // One serving thread, so the replies leave in the order of their messages.
  NativeMessagingHost host([&](const Json& m) { return handler.handleMessage(m); }, logger, 1);
  host.run(in, out);
  std::string output = readAll(out);
  ::close(in);
  ::close(out);

  std::vector<Json> replies;
  for (std::size_t at = 0; at < output.size();) {
    if (output.size() - at < 4) violated("bytes after the last whole frame");
    std::uint32_t length;
    std::memcpy(&length, output.data() + at, 4);
    at += 4;
    if (length > kMaxOutgoingFrame) violated("a reply over the browsers' limit");
    if (output.size() - at < length) violated("a reply cut short");
    auto reply = parseJson(std::string_view(output).substr(at, length));
    at += length;
    if (!reply || !reply->is_object()) violated("a reply that is not a JSON object");
    replies.push_back(std::move(*reply));
  }

  std::vector<Expected> expected = expectedReplies(input);
  if (replies.size() != expected.size()) violated("not one reply per message object");
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto id = replies[i].find(kNativeMessageIdKey);
    switch (expected[i].rule) {
      case Expected::kAny:
        break;
      case Expected::kNone:
        if (id != replies[i].end()) violated("an id on a reply to a message that had none read");
        break;
      case Expected::kValue:
        if (id == replies[i].end() || *id != expected[i].id)
          violated("a reply without its message's id");
        break;
    }
  }
  return 0;
}
