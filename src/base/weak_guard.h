// Weak references for callbacks that may outlive their owner. A WeakFactory, declared as
// the owner's last member so it is destroyed first, hands out WeakRef values; once the
// owner is gone every WeakRef reads null and a bound callback does nothing. A WeakRef may
// be copied to any thread, but checked and used only on the thread that destroys the
// owner (its main loop), which is what makes the check race-free.
#pragma once

#include <memory>
#include <utility>

namespace quibex {

template <typename T>
class WeakRef {
 public:
  WeakRef() = default;
  WeakRef(T* target, std::weak_ptr<void> alive) : target_(target), alive_(std::move(alive)) {}

  /// The owner, or null once it was destroyed.
  T* get() const { return alive_.expired() ? nullptr : target_; }
  explicit operator bool() const { return get() != nullptr; }

 private:
  T* target_ = nullptr;
  std::weak_ptr<void> alive_;
};

template <typename T>
class WeakFactory {
 public:
  explicit WeakFactory(T* owner) : owner_(owner), alive_(std::make_shared<char>(0)) {}
  WeakFactory(const WeakFactory&) = delete;
  WeakFactory& operator=(const WeakFactory&) = delete;

  WeakRef<T> weakRef() const { return WeakRef<T>(owner_, alive_); }

  /// Wraps `f(T&, args...)` into a callable that does nothing once the owner is gone.
  template <typename F>
  auto bind(F f) const {
    return [ref = weakRef(), f = std::move(f)](auto&&... args) mutable {
      if (T* owner = ref.get()) f(*owner, std::forward<decltype(args)>(args)...);
    };
  }

  /// Makes every WeakRef handed out so far read null (for owners that want to drop their
  /// pending callbacks early).
  void invalidate() { alive_ = std::make_shared<char>(0); }

 private:
  T* owner_;
  std::shared_ptr<void> alive_;
};

/// Wraps `f(T&, args...)` over a std::weak_ptr: does nothing once the object is gone.
template <typename T, typename F>
auto weakBind(std::weak_ptr<T> weak, F f) {
  return [weak = std::move(weak), f = std::move(f)](auto&&... args) mutable {
    if (auto strong = weak.lock()) f(*strong, std::forward<decltype(args)>(args)...);
  };
}

}  // namespace quibex
