// User notifications over the freedesktop notification service (libnotify on the session
// bus). One worker thread owned by this object makes every libnotify call, so the caller
// never waits on D-Bus. No notification service on the bus is an authorizationError; a
// refused or failed Notify call is submitFailed. The destructor finishes queued work.
#pragma once

#include <memory>
#include <string>

#include "platform/notifications.h"

namespace quibex {

class LibnotifyUserNotifier final : public UserNotifier {
 public:
  /// `appName` is the application name the notification service shows.
  explicit LibnotifyUserNotifier(std::string appName = "Quibex");
  ~LibnotifyUserNotifier() override;
  LibnotifyUserNotifier(const LibnotifyUserNotifier&) = delete;
  LibnotifyUserNotifier& operator=(const LibnotifyUserNotifier&) = delete;

  void present(UserNotification notification,
               std::function<void(NotificationResult)> done) override;

 private:
  struct Worker;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quibex
