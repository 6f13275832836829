// The host's help for the browser extension: it tells the sidecar whether the configured
// browser runs (after each READY and at every start or exit of the browser, as the
// SAFARI_HOST_STATE command), brings the browser to the front when the sidecar asks
// (ACTIVATE_SAFARI), and answers CLOSE_SAFARI_TABS, which has no scripting interface on
// Linux, with a log line. Built once by the composition root; main loop only.
#pragma once

#include <string>
#include <vector>

#include "base/logger.h"
#include "base/weak_guard.h"
#include "platform/browser_processes.h"
#include "platform/window_activation.h"
#include "shell/browser_profile.h"
#include "sidecar/server_manager.h"

namespace quibex {

struct BrowserConnectivityServices {
  Logger& logger;
  ServerManager& server;
  BrowserProcesses& processes;
  WindowActivator& activator;
};

class BrowserConnectivity {
 public:
  BrowserConnectivity(BrowserConnectivityServices services, BrowserProfile browser)
      : services_(services), browser_(std::move(browser)) {}
  BrowserConnectivity(const BrowserConnectivity&) = delete;
  BrowserConnectivity& operator=(const BrowserConnectivity&) = delete;

  /// On every READY: starts watching the browser (once per run), then reports its state.
  void serverDidBecomeReady();
  /// Sends the browser's running state as it is now.
  void report();
  /// ACTIVATE_SAFARI: brings the browser's window to the front; never starts the browser.
  void activate();
  /// CLOSE_SAFARI_TABS.
  void closeTabs(const std::vector<std::string>& urlPatterns);

  bool started() const { return started_; }
  const BrowserProfile& browser() const { return browser_; }

 private:
  void system(const std::string& line) { services_.logger.system(line); }

  BrowserConnectivityServices services_;
  BrowserProfile browser_;
  bool started_ = false;
  WeakFactory<BrowserConnectivity> weakFactory_{this};  // last member
};

}  // namespace quibex
