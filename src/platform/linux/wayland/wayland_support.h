// A client connection to the Wayland compositor for one thread: the registry's globals,
// round trips and waiting for events with a deadline, and anonymous shared memory for
// buffers and keymaps. Used by the computer-use worker and the input watch, each on its own
// thread with its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

struct wl_display;
struct wl_registry;

namespace quibex {

/// A file descriptor that is closed with its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&&) = delete;
  ~OwnedFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

class WaylandConnection {
 public:
  struct Global {
    std::uint32_t name = 0;
    std::string interface;
    std::uint32_t version = 0;
  };

  /// `display` empty: $WAYLAND_DISPLAY. An error text naming the socket when it fails.
  static tl::expected<std::unique_ptr<WaylandConnection>, std::string> connect(
      const std::string& display);
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  wl_display* display() const { return display_; }
  wl_registry* registry() const { return registry_; }
  /// The globals the compositor announced at connection time.
  tl::expected<std::vector<Global>, std::string> globals();
  /// Sends what is queued and waits until the compositor has handled it (a round trip);
  /// an error when the connection has failed.
  tl::expected<void, std::string> sync();
  /// Dispatches events until `done` holds, at most `limit` long.
  tl::expected<void, std::string> dispatchUntil(
      const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));
  void flush();
  /// False once the connection has failed.
  bool usable() const;
  /// Anonymous shared memory of `bytes`.
  static tl::expected<OwnedFd, std::string> sharedMemory(std::size_t bytes);

 private:
  WaylandConnection(wl_display* display, std::string name);
  tl::expected<void, std::string> failure() const;

  wl_display* display_;
  wl_registry* registry_ = nullptr;
  std::string name_;
  std::vector<Global> globals_;
  bool listed_ = false;
};

}  // namespace quibex
