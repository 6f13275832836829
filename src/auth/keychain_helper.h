// KeychainHelper: text values the page keeps in the desktop's secret store, one item per
// key under the service name. The service is read from QUIBEX_KEYCHAIN_SERVICE on every
// call (an empty value is used as it is), else "ai.quibex.quibex". The calls wait on the
// secret store, so they run on the caller's worker, never on the main loop. Values are
// never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/environment.h"
#include "platform/secret_store.h"

namespace quibex {

class KeychainHelper {
 public:
  static constexpr std::string_view defaultService = "ai.quibex.quibex";

  KeychainHelper(SecretStore& store, EnvLookup env) : store_(store), env_(std::move(env)) {}

  std::string service() const;
  /// The stored text; nullopt when there is none or the stored bytes are not UTF-8. A
  /// failing store is an error (the channel reads it as "no value").
  tl::expected<std::optional<std::string>, SecretStoreError> get(const std::string& key);
  /// Stores `value`, replacing the old one in place: on failure the old value stays.
  tl::expected<void, SecretStoreError> set(const std::string& key, const std::string& value);
  /// Deletes the key; a key that was never set is not an error.
  tl::expected<void, SecretStoreError> remove(const std::string& key);

 private:
  SecretStore& store_;
  EnvLookup env_;
};

}  // namespace quibex
