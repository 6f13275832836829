// The desktop's secret store (the keychain): small text values kept under a service name
// and an account. Created once by the composition root; every call is synchronous and may
// wait on the store's service (a locked store may even prompt), so callers run it off their
// main loop. Calls are made from one thread at a time.
#pragma once

#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace quibex {

struct SecretStoreError {
  /// A sentence saying what failed: no store running, locked, refused, ...
  std::string description;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The bytes stored for (service, account); nullopt when there is no such item.
  [[nodiscard]] virtual tl::expected<std::optional<std::string>, SecretStoreError> lookup(
      const std::string& service, const std::string& account) = 0;
  /// Stores `value` for (service, account), replacing an existing item in place: when this
  /// fails, whatever was stored before is still there.
  [[nodiscard]] virtual tl::expected<void, SecretStoreError> store(const std::string& service,
                                                                   const std::string& account,
                                                                   const std::string& value) = 0;
  /// Deletes every item for (service, account); a missing item is not an error.
  [[nodiscard]] virtual tl::expected<void, SecretStoreError> clear(const std::string& service,
                                                                   const std::string& account) = 0;
};

}  // namespace quibex
