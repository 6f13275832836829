#include "auth/keychain_actions.h"

#include <memory>
#include <optional>
#include <string>

#include "auth/sign_in_support.h"

namespace quibex {

KeychainActions::KeychainActions(MainLoop& loop, Logger& logger, KeychainHelper& keychain,
                                 std::function<void(Task)> executor)
    : loop_(loop), logger_(logger), keychain_(keychain), executor_(std::move(executor)) {}

bool KeychainActions::handles(const std::string& action) {
  return action == "keychainGet" || action == "keychainSet" || action == "keychainRemove";
}

void KeychainActions::handle(const BridgeRequest& request) {
  const std::string& action = request.action;
  auto key = signin::argString(request.args, 0);
  auto value = signin::argString(request.args, 1);
  if (!key || (action == "keychainSet" && !value)) {
    std::string text =
        action == "keychainSet" ? "keychainSet requires key and value" : action + " requires a key";
    BridgeHelper::reject(request.callId, text, request.webView, logger_);
    return;
  }
  SignInCall call{request.callId, request.webView};
  MainLoop& loop = loop_;
  KeychainHelper& keychain = keychain_;
  auto weak = weakFactory_.weakRef();
  // The answer hops back to the loop; this object must still exist to give it.
  auto answer = [&loop, weak,
                 call](std::function<void(Logger&, std::shared_ptr<BridgeWebView>)> reply) {
    loop.post([weak, call, reply = std::move(reply)] {
      KeychainActions* self = weak.get();
      if (!self) return;
      if (auto view = call.webView.lock()) reply(self->logger_, view);
    });
  };
  if (action == "keychainGet") {
    executor_([&keychain, answer, key = *key, call] {
      auto got = keychain.get(key);
      answer([got, key, call](Logger& log, std::shared_ptr<BridgeWebView> view) {
        if (!got)
          log.system("[AuthChannel] keychainGet could not read key=" + key + ": " +
                     got.error().description);
        std::optional<Json> result;
        if (got && *got) result = Json(**got);
        BridgeHelper::resolve(call.callId, result, view, log);
      });
    });
  } else if (action == "keychainSet") {
    executor_([&keychain, answer, key = *key, value = *value, call] {
      auto stored = keychain.set(key, value);
      answer([stored, key, call](Logger& log, std::shared_ptr<BridgeWebView> view) {
        if (stored) {
          BridgeHelper::resolve(call.callId, std::nullopt, view, log);
          return;
        }
        log.system("[AuthChannel] keychainSet failed for key=" + key + ": " +
                   stored.error().description);
        BridgeHelper::reject(call.callId,
                             "keychainSet could not store the value: " + stored.error().description,
                             view, log);
      });
    });
  } else {
    executor_([&keychain, answer, key = *key, call] {
      auto removed = keychain.remove(key);
      answer([removed, key, call](Logger& log, std::shared_ptr<BridgeWebView> view) {
        if (removed) {
          BridgeHelper::resolve(call.callId, std::nullopt, view, log);
          return;
        }
        log.system("[AuthChannel] keychainRemove failed for key=" + key + ": " +
                   removed.error().description);
        BridgeHelper::reject(
            call.callId,
            "keychainRemove could not remove the value: " + removed.error().description, view, log);
      });
    });
  }
}

}  // namespace quibex
