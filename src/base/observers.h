// The listeners of one event, called in the order they subscribed. Each subscriber keeps
// the Subscription it was given; the listener is gone when that handle is (or on
// `cancel`), so an object that goes first is never called afterwards and no subscriber can
// drop another's listener. Listeners may subscribe or cancel while being notified: a
// listener added during a notification is first called by the next one. One thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace quibex {

/// Keeps one listener subscribed while it lives (any Observers list).
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  void cancel() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

template <typename... Args>
class Observers {
  struct Listener {
    std::uint64_t id;
    std::function<void(Args...)> call;
  };
  struct State {
    std::vector<Listener> listeners;
    std::uint64_t lastId = 0;
  };

 public:
  Subscription subscribe(std::function<void(Args...)> listener) {
    std::uint64_t id = ++state_->lastId;
    state_->listeners.push_back({id, std::move(listener)});
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
      if (auto state = weak.lock())
        std::erase_if(state->listeners, [id](const Listener& l) { return l.id == id; });
    });
  }

  void notify(Args... args) const {
    std::vector<std::uint64_t> ids;
    ids.reserve(state_->listeners.size());
    for (const auto& l : state_->listeners) ids.push_back(l.id);
    for (std::uint64_t id : ids) {
      // Looked up again each time: an earlier listener may have cancelled this one.
      auto it = std::find_if(state_->listeners.begin(), state_->listeners.end(),
                             [id](const Listener& l) { return l.id == id; });
      if (it == state_->listeners.end()) continue;
      auto call = it->call;  // the listener may cancel itself while it runs
      call(args...);
    }
  }

  bool empty() const { return state_->listeners.empty(); }

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace quibex
