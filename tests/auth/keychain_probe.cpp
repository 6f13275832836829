// One keychain call through the auth channel in a process of its own, as the host makes
// it: `auth_keychain_probe ACTION ARGS_JSON` prints "resolve JSON" or "reject TEXT". The
// desktop tests run it twice to show that a value outlives the process that stored it.
#include <cstdio>
#include <memory>

#include "auth/auth_channel.h"
#include "auth/fetcher_auth_http_client.h"
#include "base/serial_queue.h"
#include "panel/sim/recording_bridge_web_view.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/dbus/secret_store_linux.h"
#include "platform/linux/glib_main_loop.h"
#include "platform/linux/web_auth_linux.h"

int main(int argc, char** argv) {
  using namespace quibex;
  if (argc != 3) return 2;
  auto args = parseJson(argv[2]);
  if (!args || !args->is_array()) return 2;

  GlibMainLoop loop;
  RecordingLogger logger;
  FetcherAuthHttpClient http(loop, std::make_unique<CurlHttpClient>());
  GioSystemBrowser browser;
  PosixLoopbackRedirectServer loopback;
  LibsecretStore store;
  KeychainHelper keychain(store, processEnvironment());
  SerialQueue queue("ai.quibex.keychain");
  auto channel = std::make_shared<AuthChannel>(
      AuthChannelServices{loop, logger, http, browser, loopback, keychain,
                          [&queue](Task task) { queue.async(std::move(task)); }});
  auto view = std::make_shared<RecordingBridgeWebView>();
  loop.post([&] {
    channel->didReceiveScriptMessage(
        {"auth", Json{{"callId", "probe"}, {"action", argv[1]}, {"args", *args}}, view});
  });
  auto deadline = loop.now() + std::chrono::seconds(20);
  std::function<void()> check = [&] {
    if (!view->resolved.empty() || !view->rejected.empty() || loop.now() > deadline) {
      loop.quit();
      return;
    }
    (void)loop.postDelayed(std::chrono::milliseconds(5), check);
  };
  loop.post(check);
  loop.run();
  if (!view->resolved.empty()) {
    std::printf("resolve %s\n", view->resolved[0].second.dump().c_str());
  } else if (!view->rejected.empty()) {
    std::printf("reject %s\n", view->rejected[0].second.c_str());
  } else {
    std::printf("no answer\n");
    return 1;
  }
  return 0;
}
