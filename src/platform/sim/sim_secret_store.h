// In-memory secret store for tests: items in a plain map the test can read, an optional
// failure for every call, and the calls in order. Used from one thread at a time.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "platform/secret_store.h"

namespace quibex {

class SimSecretStore final : public SecretStore {
 public:
  tl::expected<std::optional<std::string>, SecretStoreError> lookup(
      const std::string& service, const std::string& account) override {
    calls.push_back("lookup " + service + " " + account);
    if (failure) return tl::unexpected(*failure);
    auto it = items.find({service, account});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  tl::expected<void, SecretStoreError> store(const std::string& service, const std::string& account,
                                             const std::string& value) override {
    calls.push_back("store " + service + " " + account);
    if (failure) return tl::unexpected(*failure);
    items[{service, account}] = value;
    return {};
  }
  tl::expected<void, SecretStoreError> clear(const std::string& service,
                                             const std::string& account) override {
    calls.push_back("clear " + service + " " + account);
    if (failure) return tl::unexpected(*failure);
    items.erase({service, account});
    return {};
  }

  /// (service, account) -> value.
  std::map<std::pair<std::string, std::string>, std::string> items;
  /// When set, every call fails with it and changes nothing.
  std::optional<SecretStoreError> failure;
  /// "lookup|store|clear SERVICE ACCOUNT", in order (values are never recorded).
  std::vector<std::string> calls;
};

}  // namespace quibex
