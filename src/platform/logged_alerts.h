// Alerts written to the logs: the headless host's only way to show one, and the desktop's
// record of the alerts it also puts on screen. Main loop only.
#pragma once

#include <string>
#include <utility>

#include "base/logger.h"
#include "platform/dialogs.h"

namespace quibex {

class LoggedAlerts final : public Alerts {
 public:
  /// Each alert becomes a system-log and an application-log line, then goes on to `shown`;
  /// without one it is answered as dismissed (-1), since nobody can press a button.
  explicit LoggedAlerts(Logger& logger, Alerts* shown = nullptr) : logger_(logger), shown_(shown) {}

  void runAlert(const AlertRequest& request, std::function<void(int)> done) override {
    std::string line = "[Alert] " + request.messageText + ": " + request.informativeText;
    logger_.system(line);
    logger_.app(line);
    if (shown_) return shown_->runAlert(request, std::move(done));
    if (done) done(-1);
  }

 private:
  Logger& logger_;
  Alerts* shown_;
};

}  // namespace quibex
