#include "platform/linux/system_signals.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>

namespace quibex {

struct TerminationSignalWatcher::State {
  std::function<void(int)> onSignal;
  guint sources[2] = {0, 0};
};

namespace {
gboolean onTerm(gpointer data) {
  static_cast<TerminationSignalWatcher::State*>(data)->onSignal(SIGTERM);
  return G_SOURCE_CONTINUE;
}
gboolean onInt(gpointer data) {
  static_cast<TerminationSignalWatcher::State*>(data)->onSignal(SIGINT);
  return G_SOURCE_CONTINUE;
}
}  // namespace

TerminationSignalWatcher::TerminationSignalWatcher(std::function<void(int)> onSignal)
    : state_(std::make_unique<State>()) {
  state_->onSignal = std::move(onSignal);
  state_->sources[0] = g_unix_signal_add(SIGTERM, onTerm, state_.get());
  state_->sources[1] = g_unix_signal_add(SIGINT, onInt, state_.get());
}

TerminationSignalWatcher::~TerminationSignalWatcher() {
  for (guint id : state_->sources)
    if (id) g_source_remove(id);
}

struct LogindSleepWatcher::State {
  std::function<void()> onWake;
  std::function<void()> onSleep;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
};

namespace {
void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean goingToSleep = FALSE;
  g_variant_get(parameters, "(b)", &goingToSleep);
  auto* state = static_cast<LogindSleepWatcher::State*>(data);
  if (!goingToSleep) {
    state->onWake();
  } else if (state->onSleep) {
    state->onSleep();
  }
}
}  // namespace

LogindSleepWatcher::LogindSleepWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

tl::expected<std::unique_ptr<LogindSleepWatcher>, std::string> LogindSleepWatcher::start(
    std::function<void()> onWake, std::function<void()> onSleep) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "no system bus";
    if (error) g_error_free(error);
    return tl::unexpected(text);
  }
  auto state = std::make_unique<State>();
  state->onWake = std::move(onWake);
  state->onSleep = std::move(onSleep);
  state->bus = bus;
  state->subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, state.get(),
      nullptr);
  return std::make_unique<LogindSleepWatcher>(std::move(state));
}

LogindSleepWatcher::~LogindSleepWatcher() {
  if (state_->bus) {
    if (state_->subscription)
      g_dbus_connection_signal_unsubscribe(state_->bus, state_->subscription);
    g_object_unref(state_->bus);
  }
}

}  // namespace quibex
