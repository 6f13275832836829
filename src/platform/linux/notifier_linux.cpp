#include "platform/linux/notifier_linux.h"

#include <libnotify/notify.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quibex {

namespace {

using Kind = NotificationError::Kind;

NotificationResult showOne(const std::string& appName, const UserNotification& n) {
  if (!notify_is_initted() && !notify_init(appName.c_str())) {
    return tl::unexpected(NotificationError{Kind::authorizationError, "libnotify could not start"});
  }
  // The equivalent of asking for permission: is there a service to show it at all?
  char *name = nullptr, *vendor = nullptr, *version = nullptr, *specVersion = nullptr;
  if (!notify_get_server_info(&name, &vendor, &version, &specVersion)) {
    return tl::unexpected(
        NotificationError{Kind::authorizationError, "no notification service on the session bus"});
  }
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(specVersion);

  NotifyNotification* notification =
      notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
  notify_notification_set_hint(notification, "sound-name",
                               g_variant_new_string("message-new-instant"));
  notify_notification_set_hint(notification, "x-quibex-identifier",
                               g_variant_new_string(n.identifier.c_str()));
  if (n.threadId) {
    notify_notification_set_hint(notification, "x-quibex-scheduledTaskThreadId",
                                 g_variant_new_string(n.threadId->c_str()));
  }
  GError* error = nullptr;
  gboolean shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    std::string description = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return tl::unexpected(NotificationError{Kind::submitFailed, description});
  }
  return {};
}

}  // namespace

struct LibnotifyUserNotifier::Worker {
  struct Job {
    UserNotification notification;
    std::function<void(NotificationResult)> done;
  };

  explicit Worker(std::string name) : appName(std::move(name)) {
    thread = std::thread([this] { run(); });
  }

  void run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // libnotify's D-Bus proxy delivers its signals to this context; draining it after each
    // call keeps them from piling up.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (jobs.empty()) break;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      NotificationResult result = showOne(appName, job.notification);
      while (g_main_context_iteration(context, FALSE)) {
      }
      if (job.done) job.done(std::move(result));
    }
    if (notify_is_initted()) notify_uninit();
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::string appName;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  bool stopping = false;
  std::thread thread;
};

LibnotifyUserNotifier::LibnotifyUserNotifier(std::string appName)
    : worker_(std::make_unique<Worker>(std::move(appName))) {}

LibnotifyUserNotifier::~LibnotifyUserNotifier() {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->stopping = true;
  }
  worker_->cv.notify_all();
  worker_->thread.join();
}

void LibnotifyUserNotifier::present(UserNotification notification,
                                    std::function<void(NotificationResult)> done) {
  {
    std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back({std::move(notification), std::move(done)});
  }
  worker_->cv.notify_all();
}

}  // namespace quibex
