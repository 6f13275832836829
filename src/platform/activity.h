// Process activity assertions: what the server manager holds while the sidecar runs so the
// system neither throttles the host nor goes idle under it (inhibitor_activity.h holds an idle
// inhibitor for it on Linux). Main thread only.
#pragma once

#include <cstdint>
#include <string_view>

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

}  // namespace quibex
