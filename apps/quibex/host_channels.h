// The page's `auth` and `location` channels as the host builds them, with everything they
// stand on: the HTTP client for the identity providers, the desktop's browser and a
// loopback listener for redirects, the Secret Service on a worker of its own, and GeoClue2.
// Built once by the composition root on the main loop; the side panel registers `auth`
// and `location` under those channel names, and the shell hands incoming URLs to
// `auth->handleCallbackUrl`. Members are destroyed in reverse order: the channels first.
#pragma once

#include <functional>
#include <memory>

#include "auth/auth_channel.h"
#include "auth/fetcher_auth_http_client.h"
#include "auth/location_channel.h"
#include "base/environment.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "platform/secret_store.h"

namespace quibex {

struct HostChannels {
  HostChannels() = default;
  HostChannels(HostChannels&&) = default;
  HostChannels& operator=(HostChannels&&) = delete;
  /// Ends a keychain call that waits for the keyring's prompt before the worker is joined.
  ~HostChannels() {
    if (cancelSecrets) cancelSecrets();
  }

  std::function<void()> cancelSecrets;
  std::unique_ptr<AuthHttpClient> http;
  std::unique_ptr<SystemBrowser> browser;
  std::unique_ptr<LoopbackRedirectServer> loopback;
  std::unique_ptr<SecretStore> secrets;
  std::unique_ptr<KeychainHelper> keychain;
  std::unique_ptr<SerialQueue> keychainQueue;
  /// Serves the channel "auth" (AuthChannel::acceptedActions()).
  std::shared_ptr<AuthChannel> auth;
  /// Serves the channel "location" (LocationChannel::acceptedActions()).
  std::shared_ptr<LocationChannel> location;
};

/// Reads the sign-in settings (QUIBEX_GOOGLE_ACCOUNTS_URL, QUIBEX_GOOGLE_USERINFO_URL,
/// QUIBEX_MICROSOFT_LOGIN_URL, QUIBEX_SIGNIN_TIMEOUT) now and QUIBEX_KEYCHAIN_SERVICE on
/// every keychain call. `loop` and `logger` must outlive the result.
HostChannels makeHostChannels(MainLoop& loop, Logger& logger, EnvLookup env);

}  // namespace quibex
