// LogindInhibitor against a stand-in for logind on a private bus (CTest runs this program
// under dbus-run-session): the service records every Inhibit call, hands out one end of a
// pipe as the lock and watches the other end to learn when the lock is given back.
#include "platform/linux/dbus/logind_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/virtual_main_loop.h"
#include "platform/inhibitor_activity.h"
#include "platform/sim/sim_process.h"
#include "sidecar/server_manager.h"

namespace quibex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
  </interface>
</node>)";

class FakeLogind {
 public:
  struct Lock {
    InhibitRequest request;
    bool released = false;
  };

  explicit FakeLogind(bool refuse = false) : refuse_(refuse) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    ok_ = started.get();
  }
  ~FakeLogind() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::vector<Lock> locks() {
    std::lock_guard lock(mutex_);
    return locks_;
  }

 private:
  struct Watch {
    FakeLogind* self;
    size_t index;
    int fd;
  };

  void run(std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    context_ = context;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::onCall, nullptr, nullptr, {}};
    guint registration = 0;
    bool owned = false;
    if (bus) {
      registration = g_dbus_connection_register_object(
          bus, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned = code == 1;
        g_variant_unref(reply);
      }
    }
    loop_ = g_main_loop_new(context, FALSE);
    ready.set_value(owned && registration != 0);
    if (owned) g_main_loop_run(loop_);
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (bus) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    for (int fd : readEnds_) ::close(fd);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static gboolean onHangUp(gint, GIOCondition, gpointer data) {
    auto* w = static_cast<Watch*>(data);
    std::lock_guard lock(w->self->mutex_);
    w->self->locks_[w->index].released = true;
    return G_SOURCE_REMOVE;
  }

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeLogind*>(data);
    if (self->refuse_) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
      return;
    }
    const gchar *what, *who, *why, *mode;
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "pipe");
      return;
    }
    size_t index;
    {
      std::lock_guard lock(self->mutex_);
      index = self->locks_.size();
      self->locks_.push_back({{what, who, why, mode}, false});
    }
    self->readEnds_.push_back(ends[0]);
    g_unix_fd_add_full(G_PRIORITY_DEFAULT, ends[0], static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                       onHangUp, new Watch{self, index, ends[0]},
                       [](gpointer w) { delete static_cast<Watch*>(w); });
    // The watch runs on this thread's default context (the service's own).
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0),
                                                            fds);
    g_object_unref(fds);
  }

  bool refuse_;
  bool ok_ = false;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Lock> locks_;
  std::vector<int> readEnds_;
};

std::string busAddress() {
  const char* a = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  return a ? a : "";
}

// Runs the test thread's GLib context (where the inhibitor's replies arrive) until `done`.
template <typename F>
bool pumpUntil(F done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

const InhibitRequest kHub{"sleep:idle", "Quibex", "quibex Home Hub - Keeping server available",
                          "block"};

TEST(LogindInhibitor, NoServiceIsAnError) {
  LogindInhibitor inhibitor(busAddress());
  std::optional<InhibitOutcome> outcome;
  inhibitor.acquire(kHub, [&](InhibitOutcome o) { outcome = o; });
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  ASSERT_FALSE(*outcome);
  EXPECT_THAT(outcome->error(), ::testing::HasSubstr("org.freedesktop.login1"));
  EXPECT_EQ(inhibitor.heldCount(), 0u);
}

TEST(LogindInhibitor, HoldsTheDescriptorUntilReleased) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok());
  LogindInhibitor inhibitor(busAddress());
  std::optional<InhibitOutcome> outcome;
  auto lock = inhibitor.acquire(kHub, [&](InhibitOutcome o) { outcome = o; });
  EXPECT_FALSE(outcome);  // never inside acquire
  ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
  ASSERT_TRUE(*outcome) << outcome->error();
  ASSERT_EQ(logind.locks().size(), 1u);
  EXPECT_EQ(logind.locks()[0].request, kHub);
  EXPECT_EQ(inhibitor.heldCount(), 1u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logind.locks()[0].released);  // still held
  inhibitor.release(lock);
  EXPECT_EQ(inhibitor.heldCount(), 0u);
  EXPECT_TRUE(pumpUntil([&] { return logind.locks()[0].released; }));
}

TEST(LogindInhibitor, ALockReleasedInFlightIsGivenBackOnArrival) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok());
  LogindInhibitor inhibitor(busAddress());
  bool called = false;
  auto lock = inhibitor.acquire(kHub, [&](InhibitOutcome) { called = true; });
  inhibitor.release(lock);
  ASSERT_TRUE(pumpUntil([&] { return logind.locks().size() == 1 && logind.locks()[0].released; }));
  pumpUntil([] { return false; }, 200ms);
  EXPECT_FALSE(called);
  EXPECT_EQ(inhibitor.heldCount(), 0u);
}

TEST(LogindInhibitor, RefusalAndDestructionAreClean) {
  {
    FakeLogind refusing(true);
    ASSERT_TRUE(refusing.ok());
    LogindInhibitor inhibitor(busAddress());
    std::optional<InhibitOutcome> outcome;
    inhibitor.acquire(kHub, [&](InhibitOutcome o) { outcome = o; });
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }));
    ASSERT_FALSE(*outcome);
    EXPECT_THAT(outcome->error(), ::testing::HasSubstr("Permission denied"));
  }
  FakeLogind logind;
  ASSERT_TRUE(logind.ok());
  auto inhibitor = std::make_unique<LogindInhibitor>(busAddress());
  int answered = 0;
  inhibitor->acquire(kHub, [&](InhibitOutcome o) { answered += o ? 1 : 0; });
  inhibitor->acquire(kHub, [&](InhibitOutcome o) { answered += o ? 1 : 0; });
  ASSERT_TRUE(pumpUntil([&] { return answered == 2; }));
  inhibitor.reset();  // the host quits: every lock goes back
  EXPECT_TRUE(pumpUntil([&] {
    auto l = logind.locks();
    return l.size() == 2 && l[0].released && l[1].released;
  }));
}

class NullNotifier : public UserNotifier {
 public:
  void present(UserNotification, std::function<void(NotificationResult)> done) override {
    done({});
  }
};

// The server manager keeps the system from idling while its sidecar runs.
TEST(LogindInhibitor, ServerManagerHoldsAnIdleLockWhileTheSidecarRuns) {
  FakeLogind logind;
  ASSERT_TRUE(logind.ok());
  char tmpl[] = "/tmp/quibex-inhibit-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  std::filesystem::create_directories(root / "res/relay");
  std::ofstream(root / "res/relay/server-bundle.cjs") << "//";
  VirtualMainLoop loop;
  RecordingLogger log;
  SimProcessLauncher launcher;
  NullNotifier notifier;
  DurableOverlayWriter writer;
  LogindInhibitor inhibitor(busAddress());
  InhibitorActivityAssertions activity(inhibitor, log, "Quibex");
  ServerManagerConfig config;
  config.resourcesDir = root / "res";
  config.applicationSupportDir = root / "support";
  config.overrideNodePath = "/usr/bin/node";
  ServerManagerServices services{
      loop,
      log,
      launcher,
      notifier,
      writer,
      fixedEnvironment({}),
      [](const std::string& p) { return p == "/usr/bin/node" || std::filesystem::exists(p); },
      [] { return SystemTime{}; },
      [](const std::string&) {}};
  services.activity = &activity;
  {
    ServerManager server(config, services);
    ASSERT_TRUE(server.start());
    loop.runUntilIdle();
    ASSERT_TRUE(pumpUntil([&] { return inhibitor.heldCount() == 1; }));
    ASSERT_EQ(logind.locks().size(), 1u);
    EXPECT_EQ(
        logind.locks()[0].request,
        (InhibitRequest{"idle", "Quibex",
                        "quibex relay sidecar must service localhost WebSocket clients", "block"}));
    // The sidecar exits on its own: the lock goes with it.
    launcher.last()->terminate({0, TerminationReason::exit});
    loop.runUntilIdle();
    EXPECT_TRUE(pumpUntil([&] { return logind.locks()[0].released; }));
    // A new launch takes a new lock, and stop() gives it back.
    ASSERT_TRUE(server.start());
    loop.runUntilIdle();
    ASSERT_TRUE(pumpUntil([&] { return inhibitor.heldCount() == 1; }));
    server.stop();
    EXPECT_TRUE(
        pumpUntil([&] { return logind.locks().size() == 2 && logind.locks()[1].released; }));
    launcher.last()->terminate({0, TerminationReason::exit});
    loop.runUntilIdle();
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quibex
