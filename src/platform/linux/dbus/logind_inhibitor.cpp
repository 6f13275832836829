#include "platform/linux/dbus/logind_inhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <map>

namespace quibex {

namespace {

struct Lock {
  InhibitRequest request;
  std::function<void(InhibitOutcome)> done;
  int fd = -1;
  bool abandoned = false;
};

}  // namespace

struct LogindInhibitor::State : std::enable_shared_from_this<LogindInhibitor::State> {
  std::optional<std::string> busAddress;
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  std::optional<std::string> busError;
  std::map<LockId, Lock> locks;
  std::vector<LockId> waitingForBus;
  GCancellable* cancellable = nullptr;
  LockId last = 0;

  void connect();
  void send(LockId id);
  void fail(LockId id, const std::string& why);
  void onBus(GDBusConnection* connection, GError* error);
  void onReply(LockId id, GVariant* reply, GUnixFDList* fds, GError* error);
};

namespace {

// Async callbacks hold the state weakly through a heap-allocated weak_ptr.
using WeakState = std::weak_ptr<LogindInhibitor::State>;

struct ReplyContext {
  WeakState state;
  SleepInhibitor::LockId id;
};

}  // namespace

void LogindInhibitor::State::connect() {
  if (bus || connecting) return;
  connecting = true;
  auto* weak = new WeakState(weak_from_this());
  auto callback = [](GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakState> weak(static_cast<WeakState*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    // The finish call matches the start call below; both are safe to call for either kind.
    connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (auto state = weak->lock())
      state->onBus(connection, error);
    else if (connection)
      g_object_unref(connection);
    if (error) g_error_free(error);
  };
  auto busCallback = [](GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WeakState> weak(static_cast<WeakState*>(data));
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (auto state = weak->lock())
      state->onBus(connection, error);
    else if (connection)
      g_object_unref(connection);
    if (error) g_error_free(error);
  };
  if (busAddress) {
    g_dbus_connection_new_for_address(
        busAddress->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, callback, weak);
  } else {
    g_bus_get(G_BUS_TYPE_SYSTEM, cancellable, busCallback, weak);
  }
}

void LogindInhibitor::State::onBus(GDBusConnection* connection, GError* error) {
  connecting = false;
  std::vector<LockId> waiting;
  waiting.swap(waitingForBus);
  if (!connection) {
    busError = error ? error->message : "no system bus";
    for (LockId id : waiting) fail(id, "no system bus: " + *busError);
    busError.reset();  // the next request tries again
    return;
  }
  bus = connection;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  for (LockId id : waiting) send(id);
}

void LogindInhibitor::State::fail(LockId id, const std::string& why) {
  auto it = locks.find(id);
  if (it == locks.end()) return;
  auto done = std::move(it->second.done);
  bool abandoned = it->second.abandoned;
  locks.erase(it);
  if (!abandoned && done) done(tl::unexpected(why));
}

void LogindInhibitor::State::send(LockId id) {
  auto it = locks.find(id);
  if (it == locks.end()) return;
  const InhibitRequest& r = it->second.request;
  auto* ctx = new ReplyContext{weak_from_this(), id};
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit",
      g_variant_new("(ssss)", r.what.c_str(), r.who.c_str(), r.why.c_str(), r.mode.c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ReplyContext> ctx(static_cast<ReplyContext*>(data));
        GUnixFDList* fds = nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                          &fds, result, &error);
        if (auto state = ctx->state.lock()) {
          state->onReply(ctx->id, reply, fds, error);
        } else if (fds) {
          // Nobody to hold it: closing our copies gives the lock back.
        }
        if (reply) g_variant_unref(reply);
        if (fds) g_object_unref(fds);
        if (error) g_error_free(error);
      },
      ctx);
}

void LogindInhibitor::State::onReply(LockId id, GVariant* reply, GUnixFDList* fds, GError* error) {
  if (!reply) {
    fail(id, error ? error->message : "Inhibit failed");
    return;
  }
  gint32 handle = -1;
  g_variant_get(reply, "(h)", &handle);
  int fd = -1;
  if (fds && handle >= 0 && handle < g_unix_fd_list_get_length(fds)) {
    GError* fdError = nullptr;
    fd = g_unix_fd_list_get(fds, handle, &fdError);  // a duplicate we own
    if (fdError) g_error_free(fdError);
  }
  if (fd < 0) {
    fail(id, "Inhibit answered without a file descriptor");
    return;
  }
  auto it = locks.find(id);
  if (it == locks.end() || it->second.abandoned) {
    ::close(fd);  // released while in flight
    if (it != locks.end()) locks.erase(it);
    return;
  }
  it->second.fd = fd;
  auto done = std::move(it->second.done);
  if (done) done(InhibitOutcome{});
}

LogindInhibitor::LogindInhibitor(std::optional<std::string> busAddress)
    : state_(std::make_shared<State>()) {
  state_->busAddress = std::move(busAddress);
  state_->cancellable = g_cancellable_new();
}

LogindInhibitor::~LogindInhibitor() {
  for (auto& [id, lock] : state_->locks)
    if (lock.fd >= 0) ::close(lock.fd);
  state_->locks.clear();
  g_cancellable_cancel(state_->cancellable);
  g_object_unref(state_->cancellable);
  if (state_->bus) g_object_unref(state_->bus);
  state_->bus = nullptr;
}

SleepInhibitor::LockId LogindInhibitor::acquire(const InhibitRequest& request,
                                                std::function<void(InhibitOutcome)> done) {
  LockId id = ++state_->last;
  state_->locks[id] = Lock{request, std::move(done), -1, false};
  if (state_->bus) {
    state_->send(id);
  } else {
    state_->waitingForBus.push_back(id);
    state_->connect();
  }
  return id;
}

void LogindInhibitor::release(LockId id) {
  auto it = state_->locks.find(id);
  if (it == state_->locks.end()) return;
  if (it->second.fd >= 0) {
    ::close(it->second.fd);
    state_->locks.erase(it);
    return;
  }
  // Still in flight: the descriptor is closed when it arrives.
  it->second.abandoned = true;
  it->second.done = nullptr;
}

std::size_t LogindInhibitor::heldCount() const {
  std::size_t n = 0;
  for (const auto& [id, lock] : state_->locks)
    if (lock.fd >= 0) ++n;
  return n;
}

}  // namespace quibex
