// SecretStore over libsecret: one item per (service, account) in the user's default
// collection (the login keyring), schema "ai.quibex.Keychain" with the attributes "service"
// and "account", the value stored as bytes so nothing is cut at a NUL. Storing replaces a
// matching item in place. Every call is a blocking D-Bus round trip (and may wait for the
// keyring's own prompt): call it from a worker. `cancelPending` ends a waiting call from
// any thread, so that quitting never waits for a prompt nobody answers.
#pragma once

#include "platform/secret_store.h"

using GCancellable = struct _GCancellable;

namespace quibex {

class LibsecretStore final : public SecretStore {
 public:
  LibsecretStore();
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  /// Ends the call in progress and refuses every later one. Any thread.
  void cancelPending();

  tl::expected<std::optional<std::string>, SecretStoreError> lookup(
      const std::string& service, const std::string& account) override;
  tl::expected<void, SecretStoreError> store(const std::string& service, const std::string& account,
                                             const std::string& value) override;
  tl::expected<void, SecretStoreError> clear(const std::string& service,
                                             const std::string& account) override;

 private:
  GCancellable* cancellable_;
};

}  // namespace quibex
