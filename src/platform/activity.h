// Process activity assertions: what the server manager holds while the sidecar runs so the
// system does not throttle the host. Linux has no such throttling, so the real
// implementation only keeps the bookkeeping; the simulated one records begin and end for
// tests. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quibex {

class ActivityAssertions {
 public:
  using Token = std::uint64_t;
  virtual ~ActivityAssertions() = default;
  /// Begins a user-initiated activity and returns its token (never 0).
  virtual Token begin(std::string_view reason) = 0;
  /// Ends the activity of `token`; an unknown token is ignored.
  virtual void end(Token token) = 0;
};

/// Hands out tokens and does nothing else (Linux).
class NoOpActivityAssertions final : public ActivityAssertions {
 public:
  Token begin(std::string_view) override { return ++last_; }
  void end(Token) override {}

 private:
  Token last_ = 0;
};

/// Records every call, for tests.
class SimActivityAssertions final : public ActivityAssertions {
 public:
  Token begin(std::string_view reason) override {
    begun.emplace_back(reason);
    ++active;
    return ++last_;
  }
  void end(Token token) override {
    ended.push_back(token);
    if (active > 0) --active;
  }

  std::vector<std::string> begun;
  std::vector<Token> ended;
  int active = 0;

 private:
  Token last_ = 0;
};

}  // namespace quibex
