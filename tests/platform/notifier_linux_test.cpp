// LibnotifyUserNotifier against a fake notification service on a private session bus
// (CTest runs this program under dbus-run-session).
#include "platform/linux/dbus/notifier_linux.h"

#include <gio/gio.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace quibex {
namespace {

using namespace std::chrono_literals;
using Kind = NotificationError::Kind;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

/// Owns org.freedesktop.Notifications on the session bus from its own thread and records
/// every Notify call; refuses them when `refuse` is set.
class FakeNotificationService {
 public:
  struct Call {
    std::string appName, summary, body;
    std::map<std::string, std::string> stringHints;
  };

  explicit FakeNotificationService(bool refuse) : refuse_(refuse) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  ~FakeNotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeNotificationService::onCall, nullptr, nullptr, {}};
    guint registration = 0;
    bool owned = false;
    if (bus) {
      registration =
          g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                            info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned = code == 1;
        g_variant_unref(reply);
      }
    }
    if (error) g_error_free(error);
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(owned && registration != 0);
    if (owned) g_main_loop_run(loop_);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer self) {
    auto* service = static_cast<FakeNotificationService*>(self);
    std::string name = method;
    if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "fake", "quibex", "1", "1.2"));
    } else if (name == "GetCapabilities") {
      const gchar* caps[] = {"body", "sound", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "Notify") {
      if (service->refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "too many notifications");
        return;
      }
      Call call;
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariant *actions, *hints;
      gint32 timeout;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      call.appName = app;
      call.summary = summary;
      call.body = body;
      GVariantIter iter;
      g_variant_iter_init(&iter, hints);
      const gchar* key;
      GVariant* value;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          call.stringHints[key] = g_variant_get_string(value, nullptr);
        }
        g_variant_unref(value);
      }
      g_variant_unref(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(service->mutex_);
        service->calls_.push_back(call);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  bool refuse_;
  bool ok_ = false;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

NotificationResult presentAndWait(UserNotifier& notifier, UserNotification n) {
  std::promise<NotificationResult> result;
  auto future = result.get_future();
  notifier.present(std::move(n), [&](NotificationResult r) { result.set_value(std::move(r)); });
  if (future.wait_for(60s) != std::future_status::ready) {  // hang guard only
    return tl::unexpected(NotificationError{Kind::submitFailed, "test timed out"});
  }
  return future.get();
}

UserNotification sample(std::optional<std::string> threadId) {
  return {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "Reminder", "Stand-up in 5 minutes",
          std::move(threadId)};
}

TEST(LibnotifyUserNotifierTest, PresentsTitleBodySoundAndThreadId) {
  FakeNotificationService service(false);
  ASSERT_TRUE(service.ok());
  LibnotifyUserNotifier notifier("Quibex");
  auto result = presentAndWait(notifier, sample("thread-9"));
  ASSERT_TRUE(result.has_value()) << result.error().description;
  auto withoutThread = presentAndWait(notifier, sample(std::nullopt));
  ASSERT_TRUE(withoutThread.has_value());

  auto calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].appName, "Quibex");
  EXPECT_EQ(calls[0].summary, "Reminder");
  EXPECT_EQ(calls[0].body, "Stand-up in 5 minutes");
  EXPECT_EQ(calls[0].stringHints["sound-name"], "message-new-instant");
  EXPECT_EQ(calls[0].stringHints["x-quibex-scheduledTaskThreadId"], "thread-9");
  EXPECT_EQ(calls[1].stringHints.count("x-quibex-scheduledTaskThreadId"), 0u);
}

TEST(LibnotifyUserNotifierTest, NoNotificationServiceIsAnAuthorizationError) {
  LibnotifyUserNotifier notifier;
  auto result = presentAndWait(notifier, sample(std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::authorizationError);
  EXPECT_EQ(result.error().description, "no notification service on the session bus");
}

TEST(LibnotifyUserNotifierTest, ARefusedNotificationIsASubmitFailure) {
  FakeNotificationService service(true);
  ASSERT_TRUE(service.ok());
  LibnotifyUserNotifier notifier;
  auto result = presentAndWait(notifier, sample(std::nullopt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, Kind::submitFailed);
  EXPECT_NE(result.error().description.find("too many notifications"), std::string::npos)
      << result.error().description;
}

}  // namespace
}  // namespace quibex
