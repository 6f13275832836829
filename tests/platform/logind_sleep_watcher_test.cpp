// LogindSleepWatcher against a stand-in logind on a private bus that stands for the system
// bus (CTest runs this program under dbus-run-session with DBUS_SYSTEM_BUS_ADDRESS pointed
// at it): the stand-in owns logind's name and emits PrepareForSleep, as logind does around
// a suspend; signals of the same name from elsewhere are not logind's and are ignored.
#include "platform/linux/system_signals.h"

#include <gio/gio.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "wait_for.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPath = "/org/freedesktop/login1";

template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = 10s) {
  return test::waitFor(done, limit, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
}

// A connection of its own to the bus; with `asLogind` it also owns logind's name.
class BusPeer {
 public:
  explicit BusPeer(bool asLogind) {
    const char* address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address) return;
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!bus_ || !asLogind) return;
    GVariant* reply = call("RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u));
    if (!reply) return;
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    ownsName_ = code == 1;
  }
  ~BusPeer() {
    if (bus_) g_object_unref(bus_);
  }
  bool connected() const { return bus_ != nullptr; }
  bool ownsName() const { return ownsName_; }

  /// Emits PrepareForSleep with `args` on `path`, and returns once the bus has handled it
  /// (a round trip after it), so whatever is sent later arrives later.
  void emit(GVariant* args, const char* path = kPath) {
    g_dbus_connection_emit_signal(bus_, nullptr, path, "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", args, nullptr);
    if (GVariant* reply = call("GetId", nullptr)) g_variant_unref(reply);
  }

 private:
  GVariant* call(const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  bool ownsName_ = false;
};

// A round trip on the watcher's own connection (the process's system bus connection), so
// that everything the bus sent it before, the owner of logind's name included, is handled.
bool watcherConnectionCaughtUp() {
  GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!system) return false;
  bool answered = false;
  g_dbus_connection_call(
      system, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", "org.freedesktop.login1"), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer done) {
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        if (reply) g_variant_unref(reply);
        *static_cast<bool*>(done) = true;
      },
      &answered);
  bool ok = pumpUntil([&] { return answered; });
  g_object_unref(system);
  return ok;
}

TEST(LogindSleepWatcher, ReportsSleepAndWakeFromLogindOnly) {
  BusPeer logind(/*asLogind=*/true);
  BusPeer impostor(/*asLogind=*/false);
  ASSERT_TRUE(logind.connected() && impostor.connected()) << "no private bus";
  ASSERT_TRUE(logind.ownsName());

  int sleeps = 0, wakes = 0;
  auto watcher = LogindSleepWatcher::start([&] { ++wakes; }, [&] { ++sleeps; });
  ASSERT_TRUE(watcher) << watcher.error();
  ASSERT_TRUE(watcherConnectionCaughtUp());

  // None of these is logind's PrepareForSleep on its manager object.
  impostor.emit(g_variant_new("(b)", TRUE));
  logind.emit(g_variant_new("(b)", TRUE), "/org/freedesktop/login1/session/self");
  logind.emit(g_variant_new("(s)", "true"));

  // Each of logind's arrives after the ignored ones, so the counts show they were ignored.
  logind.emit(g_variant_new("(b)", TRUE));
  ASSERT_TRUE(pumpUntil([&] { return sleeps > 0; })) << "the sleep was not reported";
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(wakes, 0);
  logind.emit(g_variant_new("(b)", FALSE));
  ASSERT_TRUE(pumpUntil([&] { return wakes > 0; })) << "the wake was not reported";
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(wakes, 1);

  // Once the watcher is gone, nothing more is reported to it; a second watcher shows the
  // wake did go out.
  int laterWakes = 0;
  auto second = LogindSleepWatcher::start([&] { ++laterWakes; });
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(watcherConnectionCaughtUp());
  watcher->reset();
  logind.emit(g_variant_new("(b)", FALSE));
  ASSERT_TRUE(pumpUntil([&] { return laterWakes > 0; }));
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace quibex
