// User notifications (the sidecar's NOTIFY_USER). A notifier is created by the composition
// root; `present` never blocks the caller: the work happens on the notifier's own thread,
// which also calls `done`. Failures are values whose kind selects the log line the caller
// writes: authorizationError ("Notification authorization error: " + description, e.g. no
// notification service), authorizationDenied ("Notification not presented — authorization
// denied") and submitFailed ("Failed to present notification: " + description).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <tl/expected.hpp>

namespace quibex {

struct UserNotification {
  std::string identifier;  ///< a fresh UUID per notification
  std::string title;
  std::string body;
  /// Kept with the notification under "scheduledTaskThreadId" when present.
  std::optional<std::string> threadId;
  friend bool operator==(const UserNotification&, const UserNotification&) = default;
};

struct NotificationError {
  enum class Kind { authorizationError, authorizationDenied, submitFailed };
  Kind kind = Kind::submitFailed;
  std::string description;
};

using NotificationResult = tl::expected<void, NotificationError>;

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  /// Shows the notification with the default sound; `done` runs once, on the notifier's
  /// thread, with the outcome.
  virtual void present(UserNotification notification,
                       std::function<void(NotificationResult)> done) = 0;
};

}  // namespace quibex
