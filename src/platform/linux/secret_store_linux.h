// SecretStore over libsecret: one item per (service, account) in the user's default
// collection (the login keyring), schema "ai.quibex.Keychain" with the attributes "service"
// and "account", the value stored as bytes so nothing is cut at a NUL. Storing replaces a
// matching item in place. Every call is a blocking D-Bus round trip: call it from a worker.
#pragma once

#include "platform/secret_store.h"

namespace quibex {

class LibsecretStore final : public SecretStore {
 public:
  tl::expected<std::optional<std::string>, SecretStoreError> lookup(
      const std::string& service, const std::string& account) override;
  tl::expected<void, SecretStoreError> store(const std::string& service, const std::string& account,
                                             const std::string& value) override;
  tl::expected<void, SecretStoreError> clear(const std::string& service,
                                             const std::string& account) override;
};

}  // namespace quibex
