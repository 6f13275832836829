#include "platform/linux/wayland/sway_windows.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>

#include "base/json.h"

namespace quibex {

namespace {

constexpr char kMagic[] = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
constexpr int kTimeoutMs = 1000;

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) return false;
    ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<SwayWindow> windowOf(const Json& node) {
  if (!node.contains("pid") || !node["pid"].is_number_integer() || !node.contains("rect"))
    return std::nullopt;
  if (node.contains("visible") && node["visible"].is_boolean() && !node["visible"].get<bool>())
    return std::nullopt;
  const Json& r = node["rect"];
  SwayWindow w;
  w.pid = node["pid"].get<pid_t>();
  w.x = r.value("x", 0);
  w.y = r.value("y", 0);
  w.width = r.value("width", 0);
  w.height = r.value("height", 0);
  if (node.contains("window_rect") && node["window_rect"].is_object()) {
    const Json& c = node["window_rect"];
    w.x += c.value("x", 0);
    w.y += c.value("y", 0);
    w.width = c.value("width", w.width);
    w.height = c.value("height", w.height);
  }
  w.xwayland = node.value("shell", "") == "xwayland";
  return w;
}

bool contains(const SwayWindow& w, ScreenPoint p) {
  return p.x >= w.x && p.y >= w.y && p.x < w.x + w.width && p.y < w.y + w.height;
}

}  // namespace

std::optional<SwayWindow> swayWindowAt(std::string_view treeJson, ScreenPoint point) {
  auto tree = parseJson(treeJson);
  if (!tree || !tree->is_object()) return std::nullopt;
  std::optional<SwayWindow> fullscreen, floating, tiled;
  // Leaves of a workspace; later floating windows are drawn above earlier ones.
  std::function<void(const Json&, bool)> walk = [&](const Json& node, bool isFloating) {
    if (!node.is_object()) return;
    bool leaf = (!node.contains("nodes") || node["nodes"].empty()) &&
                (!node.contains("floating_nodes") || node["floating_nodes"].empty());
    if (leaf) {
      auto w = windowOf(node);
      if (w && contains(*w, point)) {
        if (node.value("fullscreen_mode", 0) != 0)
          fullscreen = w;
        else if (isFloating)
          floating = w;
        else if (!tiled)
          tiled = w;
      }
      return;
    }
    if (node.contains("nodes"))
      for (const auto& child : node["nodes"]) walk(child, isFloating);
    if (node.contains("floating_nodes"))
      for (const auto& child : node["floating_nodes"]) walk(child, true);
  };
  std::function<void(const Json&)> outputs = [&](const Json& node) {
    if (!node.is_object()) return;
    if (node.value("type", "") == "workspace") {
      // Only the workspace each output shows.
      if (node.value("visible", true)) walk(node, false);
      return;
    }
    if (node.contains("nodes"))
      for (const auto& child : node["nodes"]) outputs(child);
  };
  outputs(*tree);
  if (fullscreen) return fullscreen;
  if (floating) return floating;
  return tiled;
}

tl::expected<std::string, std::string> swayTree(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
    return tl::unexpected(std::string("no sway socket"));
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(std::string("cannot make a socket"));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return tl::unexpected("cannot reach sway at " + socketPath);
  char header[14];
  std::memcpy(header, kMagic, 6);
  std::uint32_t length = 0, type = kGetTree;
  std::memcpy(header + 6, &length, 4);
  std::memcpy(header + 10, &type, 4);
  if (!writeAll(fd, header, sizeof header) || !readAll(fd, header, sizeof header) ||
      std::memcmp(header, kMagic, 6) != 0)
    return tl::unexpected(std::string("sway did not answer"));
  std::memcpy(&length, header + 6, 4);
  if (length > 64u << 20) return tl::unexpected(std::string("sway's answer is too long"));
  std::string body(length, '\0');
  if (!readAll(fd, body.data(), length)) return tl::unexpected(std::string("sway did not answer"));
  return body;
}

}  // namespace quibex
