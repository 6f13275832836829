// Scripted browser and loopback listener for tests of the sign-in flows: the test reads the
// URLs that were opened and the ports that were listened on, and plays the redirect.
// Used from one thread; `open` answers synchronously, as if on the main loop.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "platform/web_auth.h"

namespace quibex {

class SimSystemBrowser final : public SystemBrowser {
 public:
  void open(const std::string& url,
            std::function<void(tl::expected<void, std::string>)> done) override {
    opened.push_back(url);
    if (failure) {
      done(tl::unexpected(*failure));
    } else {
      done({});
    }
  }
  /// Every URL handed to the browser, in order.
  std::vector<std::string> opened;
  /// When set, opening fails with this description.
  std::optional<std::string> failure;
};

class SimLoopbackRedirectServer final : public LoopbackRedirectServer {
 public:
  struct Listening {
    std::string address;
    std::uint16_t port = 0;
    std::string path;
    std::function<bool(std::string)> received;
  };

  tl::expected<std::unique_ptr<LoopbackRedirectListener>, std::string> listen(
      const std::string& address, std::uint16_t port, const std::string& path,
      std::function<bool(std::string)> received) override {
    if (failure) return tl::unexpected(*failure);
    int id = nextId_++;
    active[id] = Listening{address, port, path, std::move(received)};
    history.push_back(active[id]);
    return std::unique_ptr<LoopbackRedirectListener>(new Handle(*this, id));
  }

  /// Plays a browser request (its path and query) to the one active listener; false when
  /// none listens. `lastTaken` then says whether the listener took it.
  bool deliver(const std::string& target) {
    if (active.size() != 1) return false;
    auto received = active.begin()->second.received;
    lastTaken = received(target);
    return true;
  }
  bool lastTaken = false;

  /// Listeners alive now, by id.
  std::map<int, Listening> active;
  /// Every listen, in order.
  std::vector<Listening> history;
  std::optional<std::string> failure;

 private:
  class Handle final : public LoopbackRedirectListener {
   public:
    Handle(SimLoopbackRedirectServer& owner, int id) : owner_(owner), id_(id) {}
    ~Handle() override { owner_.active.erase(id_); }

   private:
    SimLoopbackRedirectServer& owner_;
    int id_;
  };
  int nextId_ = 0;
};

}  // namespace quibex
