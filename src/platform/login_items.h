// Registering the application to start when the user logs in (an XDG autostart entry on
// Linux). Main loop only; every call finishes before it returns (small local files).
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quibex {

enum class LoginItemStatus {
  enabled,        ///< registered and active
  notRegistered,  ///< no entry
  disabled,       ///< an entry exists but the user turned it off
  notFound,       ///< the application's own launcher could not be found
};

/// "enabled", "notRegistered", "disabled", "notFound".
std::string_view describeLoginItemStatus(LoginItemStatus status);

class LoginItemService {
 public:
  virtual ~LoginItemService() = default;
  virtual LoginItemStatus status() = 0;
  /// Registers (again, when already registered). The error text is for the log.
  [[nodiscard]] virtual tl::expected<void, std::string> registerItem() = 0;
  /// Removes the registration; removing an absent one succeeds.
  [[nodiscard]] virtual tl::expected<void, std::string> unregisterItem() = 0;
};

}  // namespace quibex
