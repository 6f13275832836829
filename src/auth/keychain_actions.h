// KeychainActions: the page's keychainGet, keychainSet and keychainRemove over the
// desktop's secret store (KeychainHelper). The store is called on the keychain executor,
// never on the main loop; each answer hops back to the loop and is dropped when this
// object or the page is gone by then. Owned by AuthChannel.
#pragma once

#include <functional>

#include "auth/keychain_helper.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"

namespace quibex {

class KeychainActions {
 public:
  /// `executor` runs the store's calls in the order given; it must outlive this object or
  /// drop its tasks when destroyed.
  KeychainActions(MainLoop& loop, Logger& logger, KeychainHelper& keychain,
                  std::function<void(Task)> executor);
  KeychainActions(const KeychainActions&) = delete;
  KeychainActions& operator=(const KeychainActions&) = delete;

  /// True for the three actions served here.
  static bool handles(const std::string& action);
  void handle(const BridgeRequest& request);

 private:
  MainLoop& loop_;
  Logger& logger_;
  KeychainHelper& keychain_;
  std::function<void(Task)> executor_;
  WeakFactory<KeychainActions> weakFactory_{this};  // last member
};

}  // namespace quibex
