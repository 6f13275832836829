#include "host_channels.h"

#include "overlay/sidecar_overlay.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/dbus/geoclue_location_provider.h"
#include "platform/linux/dbus/secret_store_linux.h"
#include "platform/linux/web_auth_linux.h"

namespace quibex {

HostChannels makeHostChannels(MainLoop& loop, Logger& logger, EnvLookup env) {
  HostChannels c;
  AuthChannelSettings settings = AuthChannelSettings::fromEnvironment(env);
  c.http = std::make_unique<FetcherAuthHttpClient>(loop, std::make_unique<CurlHttpClient>());
  c.browser = std::make_unique<GioSystemBrowser>();
  c.loopback = std::make_unique<PosixLoopbackRedirectServer>();
  auto secrets = std::make_unique<LibsecretStore>();
  c.cancelSecrets = [store = secrets.get()] { store->cancelPending(); };
  c.secrets = std::move(secrets);
  c.keychain = std::make_unique<KeychainHelper>(*c.secrets, std::move(env));
  c.keychainQueue = std::make_unique<SerialQueue>("ai.quibex.keychain");
  SerialQueue* queue = c.keychainQueue.get();
  c.auth = std::make_shared<AuthChannel>(
      AuthChannelServices{loop, logger, *c.http, *c.browser, *c.loopback, *c.keychain,
                          [queue](Task task) { queue->async(std::move(task)); }},
      settings);
  c.location =
      std::make_shared<LocationChannel>(loop, logger, std::make_unique<GeoClueLocationProvider>(),
                                        std::string(SidecarOverlay::hostPlatform));
  return c;
}

}  // namespace quibex
