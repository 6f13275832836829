// Modal alerts ("Server Error" with an "OK" button). The GUI shows a dialog; the headless
// host writes the alert to its logs. Main loop only.
#pragma once

#include <string>
#include <vector>

#include "base/logger.h"

namespace quibex {

class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  /// A warning alert with `title` as its message, `message` as informative text, one "OK".
  virtual void showAlert(const std::string& title, const std::string& message) = 0;
};

/// Headless: the alert becomes a system-log and an application-log line.
class LoggedAlertPresenter final : public AlertPresenter {
 public:
  explicit LoggedAlertPresenter(Logger& logger) : logger_(logger) {}
  void showAlert(const std::string& title, const std::string& message) override {
    std::string line = "[Alert] " + title + ": " + message;
    logger_.system(line);
    logger_.app(line);
  }

 private:
  Logger& logger_;
};

/// Tests: every alert in order.
class RecordingAlertPresenter final : public AlertPresenter {
 public:
  struct Alert {
    std::string title, message;
    bool operator==(const Alert&) const = default;
  };
  void showAlert(const std::string& title, const std::string& message) override {
    alerts.push_back({title, message});
  }
  std::vector<Alert> alerts;
};

}  // namespace quibex
