#include "platform/linux/dbus/atspi_probe.h"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>
#include <vector>

namespace quibex {

struct AtspiAccessibilityProbe::State {
  MainLoop& loop;
  bool trusted = false;
  AccessibilityQueryResult query{AccessibilityQueryResult::Outcome::apiDisabled, "not checked yet"};
  bool inFlight = false;
  bool checkedOnce = false;
  SteadyTime checkedAt{};
  std::vector<std::function<void()>> waiting;
  std::string address;
  GDBusConnection* a11y = nullptr;

  explicit State(MainLoop& l) : loop(l) {}
  ~State() {
    if (a11y) g_object_unref(a11y);
  }
};

namespace {

using State = AtspiAccessibilityProbe::State;
using Outcome = AccessibilityQueryResult::Outcome;

// Keeps the state alive across one async step.
struct Step {
  std::shared_ptr<State> state;
};

void finish(const std::shared_ptr<State>& s, bool trusted, AccessibilityQueryResult query) {
  s->trusted = trusted;
  s->query = std::move(query);
  s->inFlight = false;
  s->checkedOnce = true;
  s->checkedAt = s->loop.now();
  auto waiting = std::move(s->waiting);
  s->waiting.clear();
  for (auto& w : waiting)
    if (w) w();
}

AccessibilityQueryResult classify(GError* error) {
  char* remote = g_dbus_error_get_remote_error(error);
  std::string name =
      remote ? remote
             : (std::string(g_quark_to_string(error->domain)) + "." + std::to_string(error->code));
  g_free(remote);
  if (name == "org.freedesktop.DBus.Error.UnknownProperty" ||
      name == "org.freedesktop.DBus.Error.UnknownInterface")
    return {Outcome::attributeUnsupported, name};
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner")
    return {Outcome::apiDisabled, name};
  if (name == "org.freedesktop.DBus.Error.NoReply" ||
      name == "org.freedesktop.DBus.Error.Timeout" ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
    return {Outcome::cannotComplete, name};
  return {Outcome::other, name};
}

void queryRegistry(std::shared_ptr<State> s) {
  GDBusConnection* a11y = s->a11y;
  g_dbus_connection_call(
      a11y, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Step> step(static_cast<Step*>(p));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          finish(step->state, true, {Outcome::success, "0"});
          return;
        }
        AccessibilityQueryResult q = classify(error);
        g_error_free(error);
        finish(step->state, true, q);
      },
      new Step{std::move(s)});
}

void connectTo(std::shared_ptr<State> s, const std::string& address) {
  if (s->a11y && s->address == address && !g_dbus_connection_is_closed(s->a11y)) {
    queryRegistry(std::move(s));
    return;
  }
  if (s->a11y) g_object_unref(s->a11y);
  s->a11y = nullptr;
  s->address = address;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Step> step(static_cast<Step*>(p));
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
        if (!connection) {
          std::string why = error ? error->message : "no connection";
          if (error) g_error_free(error);
          finish(step->state, false, {Outcome::apiDisabled, why});
          return;
        }
        step->state->a11y = connection;
        queryRegistry(step->state);
      },
      new Step{std::move(s)});
}

// Asks org.a11y.Bus for the accessibility bus's address; `autoStart` lets the session
// bus start it.
void check(std::shared_ptr<State> s, bool autoStart) {
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) {
    finish(s, false, {Outcome::apiDisabled, "no session bus"});
    return;
  }
  g_dbus_connection_call(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), autoStart ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
      3000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Step> step(static_cast<Step*>(p));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
          AccessibilityQueryResult q = classify(error);
          g_error_free(error);
          finish(step->state, false, {Outcome::apiDisabled, q.code});
          return;
        }
        const char* address = nullptr;
        g_variant_get(reply, "(&s)", &address);
        std::string a = address ? address : "";
        g_variant_unref(reply);
        if (a.empty()) {
          finish(step->state, false, {Outcome::apiDisabled, "empty accessibility bus address"});
          return;
        }
        connectTo(step->state, a);
      },
      new Step{std::move(s)});
  g_object_unref(session);
}

void start(const std::shared_ptr<State>& s, bool autoStart, std::function<void()> done) {
  s->waiting.push_back(std::move(done));
  if (s->inFlight) return;
  s->inFlight = true;
  check(s, autoStart);
}

}  // namespace

AtspiAccessibilityProbe::AtspiAccessibilityProbe(MainLoop& loop)
    : state_(std::make_shared<State>(loop)) {
  refresh();
}

AtspiAccessibilityProbe::~AtspiAccessibilityProbe() = default;

void AtspiAccessibilityProbe::refresh(std::function<void()> done) {
  start(state_, false, std::move(done));
}

bool AtspiAccessibilityProbe::isTrusted() {
  if (!state_->checkedOnce || state_->loop.now() - state_->checkedAt > std::chrono::seconds(1))
    start(state_, false, nullptr);
  return state_->trusted;
}

bool AtspiAccessibilityProbe::requestTrust() {
  start(state_, true, nullptr);
  return state_->trusted;
}

AccessibilityQueryResult AtspiAccessibilityProbe::queryFocusedApplication() {
  isTrusted();  // keeps the answer fresh
  return state_->query;
}

bool AtspiAccessibilityProbe::inputMonitoringPreflight() {
  // A Wayland client sees no other program's keys; the hold key reaches the host through
  // a global shortcut or a command bound in the compositor instead.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) return false;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  int opcode, firstEvent, firstError;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &firstEvent, &firstError)) return false;
  // GDK has already announced the XInput 2 version it speaks on this connection; asking
  // for an older one is an X error (BadValue), which itself shows that XInput 2 is there.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  int major = 2, minor = 2;
  Status status = XIQueryVersion(dpy, &major, &minor);
  int error = gdk_x11_display_error_trap_pop(display);
  return (status == Success && major >= 2) || error == BadValue;
}

}  // namespace quibex
