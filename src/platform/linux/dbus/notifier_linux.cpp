#include "platform/linux/dbus/notifier_linux.h"

#include <dlfcn.h>
#include <libnotify/notify.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quibex {

namespace {

using Kind = NotificationError::Kind;

// libnotify (and the image libraries it pulls in) is loaded on the first notification, on
// the worker thread, so a host that never notifies never pays for it at start-up.
struct Libnotify {
  decltype(&::notify_init) init = nullptr;
  decltype(&::notify_is_initted) isInitted = nullptr;
  decltype(&::notify_uninit) uninit = nullptr;
  decltype(&::notify_get_server_info) getServerInfo = nullptr;
  decltype(&::notify_notification_new) notificationNew = nullptr;
  decltype(&::notify_notification_set_hint) setHint = nullptr;
  decltype(&::notify_notification_show) show = nullptr;

  static const Libnotify* load() {
    static const Libnotify* loaded = []() -> const Libnotify* {
      void* handle = ::dlopen("libnotify.so.4", RTLD_NOW | RTLD_LOCAL);
      if (!handle) return nullptr;
      static Libnotify lib;
      bool ok = true;
      auto bind = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
        ok = ok && fn;
      };
      bind(lib.init, "notify_init");
      bind(lib.isInitted, "notify_is_initted");
      bind(lib.uninit, "notify_uninit");
      bind(lib.getServerInfo, "notify_get_server_info");
      bind(lib.notificationNew, "notify_notification_new");
      bind(lib.setHint, "notify_notification_set_hint");
      bind(lib.show, "notify_notification_show");
      return ok ? &lib : nullptr;
    }();
    return loaded;
  }
};

NotificationResult showOne(const std::string& appName, const UserNotification& n) {
  const Libnotify* lib = Libnotify::load();
  if (!lib) {
    return tl::unexpected(
        NotificationError{Kind::authorizationError, "libnotify is not installed"});
  }
  auto notify_is_initted = lib->isInitted;
  auto notify_init = lib->init;
  auto notify_get_server_info = lib->getServerInfo;
  auto notify_notification_new = lib->notificationNew;
  auto notify_notification_set_hint = lib->setHint;
  auto notify_notification_show = lib->show;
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
      used = true;
      NotificationResult result = showOne(appName, job.notification);
      while (g_main_context_iteration(context, FALSE)) {
      }
      if (job.done) job.done(std::move(result));
    }
    if (const Libnotify* lib = used ? Libnotify::load() : nullptr; lib && lib->isInitted())
      lib->uninit();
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
  bool used = false;  // worker thread only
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
