#include "shell/browser_connectivity.h"

namespace quibex {

void BrowserConnectivity::serverDidBecomeReady() {
  if (!started_) {
    started_ = true;
    services_.processes.watch(browser_.processNames,
                              weakFactory_.bind([](BrowserConnectivity& self, bool) {
                                // Whatever the watch saw, the state sent is the one now.
                                self.report();
                              }));
  }
  report();
}

void BrowserConnectivity::report() {
  bool running = !services_.processes.find(browser_.processNames).empty();
  services_.server.notifySafariProcessState(running);
  system("[BrowserProcessObserver] Reported " + browser_.displayName +
         " running=" + (running ? "true" : "false") + " to relay");
}

void BrowserConnectivity::activate() {
  std::vector<int> pids = services_.processes.find(browser_.processNames);
  if (pids.empty()) {
    system("[BrowserActivator] " + browser_.displayName +
           " not running \u2014 cannot activate to wake extension");
    return;
  }
  services_.activator.activateWindowOf(
      std::move(pids), [&logger = services_.logger,
                        name = browser_.displayName](tl::expected<void, std::string> outcome) {
        if (outcome)
          logger.system("[BrowserActivator] Brought " + name +
                        " to foreground to wake its extension");
        else
          logger.system("[BrowserActivator] Could not bring " + name +
                        " to the foreground: " + outcome.error());
      });
}

void BrowserConnectivity::closeTabs(const std::vector<std::string>& urlPatterns) {
  if (urlPatterns.empty()) return;
  if (services_.processes.find(browser_.processNames).empty()) {
    system("[BrowserTabCloser] " + browser_.displayName + " not running, skipping");
    return;
  }
  system("[BrowserTabCloser] Closing " + browser_.displayName +
         " tabs is not supported on this platform; " + std::to_string(urlPatterns.size()) +
         " pattern(s) ignored");
}

}  // namespace quibex
