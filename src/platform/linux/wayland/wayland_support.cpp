#include "platform/linux/wayland/wayland_support.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/wayland/wayland_computer_desktop.h"

namespace quibex {

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

WaylandConnection::WaylandConnection(wl_display* display, std::string name)
    : display_(display), name_(std::move(name)) {
  static const wl_registry_listener listener = {
      [](void* data, wl_registry*, std::uint32_t name, const char* interface,
         std::uint32_t version) {
        static_cast<WaylandConnection*>(data)->globals_.push_back({name, interface, version});
      },
      [](void*, wl_registry*, std::uint32_t) {},
  };
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &listener, this);
}

WaylandConnection::~WaylandConnection() {
  if (registry_) wl_registry_destroy(registry_);
  wl_display_disconnect(display_);
}

tl::expected<std::unique_ptr<WaylandConnection>, std::string> WaylandConnection::connect(
    const std::string& display) {
  std::string name = display;
  if (name.empty()) {
    const char* env = std::getenv("WAYLAND_DISPLAY");
    name = env ? env : "wayland-0";
  }
  wl_display* d = wl_display_connect(name.c_str());
  if (!d)
    return tl::unexpected("cannot connect to the Wayland compositor at \"" + name +
                          "\": " + std::strerror(errno));
  return std::unique_ptr<WaylandConnection>(new WaylandConnection(d, name));
}

tl::expected<void, std::string> WaylandConnection::failure() const {
  int error = wl_display_get_error(display_);
  if (error == 0) return {};
  return tl::unexpected(std::string(WaylandTexts::connectionLost) + " (" + std::strerror(error) +
                        ")");
}

tl::expected<std::vector<WaylandConnection::Global>, std::string> WaylandConnection::globals() {
  if (!listed_) {
    if (auto ok = sync(); !ok) return tl::unexpected(ok.error());
    listed_ = true;
  }
  return globals_;
}

tl::expected<void, std::string> WaylandConnection::sync() {
  if (wl_display_roundtrip(display_) < 0) {
    if (auto f = failure(); !f) return f;
    return tl::unexpected(std::string(WaylandTexts::connectionLost));
  }
  return failure();
}

tl::expected<void, std::string> WaylandConnection::dispatchUntil(const std::function<bool()>& done,
                                                                 std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (wl_display_dispatch_pending(display_) < 0) {
      if (auto f = failure(); !f) return f;
      return tl::unexpected(std::string(WaylandTexts::connectionLost));
    }
    if (done()) break;
    if (wl_display_prepare_read(display_) != 0) continue;  // events queued: dispatch them
    wl_display_flush(display_);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display_);
      return tl::unexpected(std::string("the compositor did not answer in time"));
    }
    pollfd p{wl_display_get_fd(display_), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) {
      if (wl_display_read_events(display_) < 0) {
        if (auto f = failure(); !f) return f;
        return tl::unexpected(std::string(WaylandTexts::connectionLost));
      }
    } else {
      wl_display_cancel_read(display_);
    }
  }
  return failure();
}

void WaylandConnection::flush() { wl_display_flush(display_); }

bool WaylandConnection::usable() const { return wl_display_get_error(display_) == 0; }

tl::expected<OwnedFd, std::string> WaylandConnection::sharedMemory(std::size_t bytes) {
  int fd = memfd_create("quibex-wayland", MFD_CLOEXEC);
  if (fd < 0)
    return tl::unexpected(std::string("cannot create shared memory: ") + std::strerror(errno));
  OwnedFd owned(fd);
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0)
    return tl::unexpected(std::string("cannot size shared memory: ") + std::strerror(errno));
  return owned;
}

}  // namespace quibex
