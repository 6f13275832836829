#include "platform/linux/wayland/wayland_hotkey.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>

namespace quibex {

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kInstead =
    "; bind `quibex panel toggle` to a key in the compositor's settings instead";

// The object path the portal gives the request with `token` (the documented scheme, so the
// answer can be subscribed to before the call is made).
std::string requestPath(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string newToken(const char* what) {
  static std::atomic<unsigned> counter{0};
  return std::string("quibex_") + what + "_" + std::to_string(++counter);
}

}  // namespace

struct PortalGlobalHotkey::Impl {
  Impl(Logger& logger, std::string id, std::string description, std::string trigger)
      : logger(logger),
        id(std::move(id)),
        description(std::move(description)),
        trigger(std::move(trigger)) {}
  Logger& logger;
  std::string id, description, trigger;
  GDBusConnection* bus = nullptr;
  std::function<void()> onPress;
  std::string sessionHandle;
  guint responseSubscription = 0;
  guint activatedSubscription = 0;

  ~Impl() { clear(); }

  void clear() {
    if (!bus) return;
    for (guint* s : {&responseSubscription, &activatedSubscription})
      if (*s) g_dbus_connection_signal_unsubscribe(bus, std::exchange(*s, 0));
    if (!sessionHandle.empty())
      g_dbus_connection_call(bus, kPortalName, sessionHandle.c_str(),
                             "org.freedesktop.portal.Session", "Close", nullptr, nullptr,
                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    sessionHandle.clear();
    g_clear_object(&bus);
  }

  // Whether the portal runs and has GlobalShortcuts; an error text otherwise. The portal is
  // not started for this: a desktop that offers the interface runs its portal already.
  tl::expected<void, std::string> available() {
    GError* error = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      std::string why = error ? error->message : "no session bus";
      g_clear_error(&error);
      return tl::unexpected("no session bus (" + why + ")" + kInstead);
    }
    GDBusProxy* proxy = g_dbus_proxy_new_sync(
        bus,
        GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START |
                        G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
        nullptr, kPortalName, kPortalPath, kShortcutsInterface, nullptr, &error);
    g_clear_error(&error);
    GVariant* version = proxy ? g_dbus_proxy_get_cached_property(proxy, "version") : nullptr;
    if (proxy) g_object_unref(proxy);
    if (!version)
      return tl::unexpected(std::string("the desktop portal has no global shortcuts") + kInstead);
    g_variant_unref(version);
    return {};
  }

  void subscribeResponse(const std::string& path, GDBusSignalCallback callback) {
    if (responseSubscription) g_dbus_connection_signal_unsubscribe(bus, responseSubscription);
    responseSubscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE, callback, this, nullptr);
  }

  void createSession() {
    std::string token = newToken("request");
    subscribeResponse(requestPath(bus, token), onSessionCreated);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(newToken("session").c_str()));
    g_dbus_connection_call(bus, kPortalName, kPortalPath, kShortcutsInterface, "CreateSession",
                           g_variant_new("(a{sv})", &options), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                           nullptr, onCallDone, this);
  }

  static void onCallDone(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        static_cast<Impl*>(data)->logger.system(
            std::string("[SidepanelWindow] Global shortcut not bound: ") + error->message);
      g_error_free(error);
    }
  }

  static void onSessionCreated(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 response = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &response, &results);
    const char* handle = nullptr;
    if (results) g_variant_lookup(results, "session_handle", "&s", &handle);
    if (response == 0 && handle) {
      self->sessionHandle = handle;
      self->bindShortcut();
    } else {
      self->logger.system(
          "[SidepanelWindow] Global shortcut not bound: the portal refused a session");
    }
    if (results) g_variant_unref(results);
  }

  void bindShortcut() {
    activatedSubscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kShortcutsInterface, "Activated", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, onActivated, this, nullptr);
    std::string token = newToken("request");
    subscribeResponse(requestPath(bus, token), onBound);
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string(description.c_str()));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &props);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_dbus_connection_call(
        bus, kPortalName, kPortalPath, kShortcutsInterface, "BindShortcuts",
        g_variant_new("(oa(sa{sv})sa{sv})", sessionHandle.c_str(), &shortcuts, "", &options),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onCallDone, this);
  }

  static void onBound(GDBusConnection*, const char*, const char*, const char*, const char*,
                      GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    guint32 response = 2;
    g_variant_get(parameters, "(u@a{sv})", &response, nullptr);
    self->logger.system(response == 0
                            ? "[SidepanelWindow] Global shortcut bound through the desktop portal"
                            : "[SidepanelWindow] Global shortcut not bound: the user or the "
                              "portal declined");
  }

  static void onActivated(GDBusConnection*, const char*, const char*, const char*, const char*,
                          GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* session = nullptr;
    const char* shortcut = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &shortcut, nullptr, nullptr);
    if (!session || !shortcut || self->sessionHandle != session || self->id != shortcut) return;
    // Delivered on the main context already (the subscription was made there).
    if (self->onPress) self->onPress();
  }
};

PortalGlobalHotkey::PortalGlobalHotkey(MainLoop&, Logger& logger, std::string id,
                                       std::string description, std::string preferredTrigger)
    : impl_(std::make_unique<Impl>(logger, std::move(id), std::move(description),
                                   std::move(preferredTrigger))) {}

PortalGlobalHotkey::~PortalGlobalHotkey() = default;

tl::expected<void, std::string> PortalGlobalHotkey::grab(std::function<void()> onPress) {
  release();
  if (auto ok = impl_->available(); !ok) {
    impl_->clear();
    return ok;
  }
  impl_->onPress = std::move(onPress);
  impl_->createSession();
  return {};
}

void PortalGlobalHotkey::release() {
  impl_->onPress = nullptr;
  impl_->clear();
}

}  // namespace quibex
