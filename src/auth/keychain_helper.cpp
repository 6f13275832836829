#include "auth/keychain_helper.h"

#include "base/utf8.h"

namespace quibex {

std::string KeychainHelper::service() const {
  if (auto v = env_("QUIBEX_KEYCHAIN_SERVICE")) return *v;
  return std::string(defaultService);
}

tl::expected<std::optional<std::string>, SecretStoreError> KeychainHelper::get(
    const std::string& key) {
  auto value = store_.lookup(service(), key);
  if (!value) return tl::unexpected(value.error());
  if (*value && !isValidUtf8(**value)) return std::optional<std::string>();
  return value;
}

tl::expected<void, SecretStoreError> KeychainHelper::set(const std::string& key,
                                                         const std::string& value) {
  return store_.store(service(), key, value);
}

tl::expected<void, SecretStoreError> KeychainHelper::remove(const std::string& key) {
  return store_.clear(service(), key);
}

}  // namespace quibex
