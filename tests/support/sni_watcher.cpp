#include "sni_watcher.h"

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace quibex::testing {

namespace {

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

DbusMenuNode parseNode(GVariant* node) {
  DbusMenuNode out;
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  out.id = id;
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key;
  GVariant* value;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    std::string k = key;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      std::string v = g_variant_get_string(value, nullptr);
      if (k == "type") out.type = v;
      if (k == "label") out.label = v;
      if (k == "toggle-type") out.toggleType = v;
      if (k == "icon-name") out.iconName = v;
      if (k == "accessible-desc") out.accessibleDesc = v;
      if (k == "children-display") out.childrenDisplay = v;
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      if (k == "enabled") out.enabled = g_variant_get_boolean(value);
      if (k == "visible") out.visible = g_variant_get_boolean(value);
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) {
      if (k == "toggle-state") out.toggleState = g_variant_get_int32(value);
    } else if (k == "shortcut" && g_variant_is_of_type(value, G_VARIANT_TYPE("aas"))) {
      GVariantIter outer;
      g_variant_iter_init(&outer, value);
      while (GVariant* combination = g_variant_iter_next_value(&outer)) {
        std::vector<std::string> keys;
        GVariantIter inner;
        g_variant_iter_init(&inner, combination);
        const gchar* name = nullptr;
        while (g_variant_iter_next(&inner, "&s", &name)) keys.emplace_back(name);
        out.shortcut.push_back(std::move(keys));
        g_variant_unref(combination);
      }
    }
    g_variant_unref(value);
  }
  g_variant_iter_init(&iter, children);
  GVariant* child;
  while (g_variant_iter_next(&iter, "v", &child)) {
    out.children.push_back(parseNode(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

std::string takeError(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

struct SniWatcher::State {
  std::mutex mutex;
  std::vector<RegisteredItem> items;
  bool owned = false;
  GDBusConnection* bus = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  static void onCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(parameters, "(&s)", &service);
      RegisteredItem item;
      // Items register either their bus name or their object path.
      if (service[0] == '/') {
        item = {sender, service};
      } else {
        item = {service, "/StatusNotifierItem"};
      }
      {
        std::lock_guard lock(self->mutex);
        self->items.push_back(item);
      }
      g_dbus_connection_emit_signal(self->bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", (item.busName + item.path).c_str()),
                                    nullptr);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
      return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex);
    for (const auto& i : self->items) g_variant_builder_add(&b, "s", (i.busName + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  void run(std::promise<void>& ready) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    const gchar* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address) {
      bus = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&State::onCall, &State::onGet, nullptr, {}};
    if (bus) {
      g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owned = code == 1;
        g_variant_unref(reply);
      }
    }
    loop = g_main_loop_new(context, FALSE);
    ready.set_value();
    if (owned) g_main_loop_run(loop);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  tl::expected<GVariant*, std::string> call(const RegisteredItem& item, const char* path,
                                            const char* interface, const char* method,
                                            GVariant* args, const char* replyType) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(bus, item.busName.c_str(), path, interface, method, args,
                                    replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) return tl::unexpected(takeError(error));
    return reply;
  }
};

SniWatcher::SniWatcher() : state_(std::make_shared<State>()) {
  std::promise<void> ready;
  auto started = ready.get_future();
  state_->thread = std::thread([state = state_.get(), &ready] { state->run(ready); });
  started.wait();
}

SniWatcher::~SniWatcher() {
  if (state_->loop) g_main_loop_quit(state_->loop);
  state_->thread.join();
  if (state_->loop) g_main_loop_unref(state_->loop);
  if (state_->bus) {
    g_dbus_connection_close_sync(state_->bus, nullptr, nullptr);
    g_object_unref(state_->bus);
  }
}

bool SniWatcher::ok() const { return state_->owned; }

std::vector<RegisteredItem> SniWatcher::items() const {
  std::lock_guard lock(state_->mutex);
  return state_->items;
}

tl::expected<std::string, std::string> SniWatcher::itemProperty(const RegisteredItem& item,
                                                                const std::string& name) {
  auto reply =
      state_->call(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                   g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return tl::unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(*reply);
  return text;
}

tl::expected<DbusMenuNode, std::string> SniWatcher::readMenu(const RegisteredItem& item) {
  auto menuPath = itemProperty(item, "Menu");
  if (!menuPath) return tl::unexpected(menuPath.error());
  const gchar* none[] = {nullptr};
  auto reply = state_->call(item, menuPath->c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!reply) return tl::unexpected(reply.error());
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(*reply, "(u@(ia{sv}av))", &revision, &layout);
  DbusMenuNode root = parseNode(layout);
  g_variant_unref(layout);
  g_variant_unref(*reply);
  return root;
}

tl::expected<void, std::string> SniWatcher::sendEvent(const RegisteredItem& item, int id,
                                                      const std::string& eventId) {
  auto menuPath = itemProperty(item, "Menu");
  if (!menuPath) return tl::unexpected(menuPath.error());
  auto reply = state_->call(
      item, menuPath->c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, eventId.c_str(), g_variant_new_string(""), 0u), nullptr);
  if (!reply) return tl::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

tl::expected<void, std::string> SniWatcher::aboutToShow(const RegisteredItem& item, int id) {
  auto menuPath = itemProperty(item, "Menu");
  if (!menuPath) return tl::unexpected(menuPath.error());
  auto reply = state_->call(item, menuPath->c_str(), "com.canonical.dbusmenu", "AboutToShow",
                            g_variant_new("(i)", id), "(b)");
  if (!reply) return tl::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

const DbusMenuNode* findByLabel(const DbusMenuNode& root, const std::string& label) {
  if (root.label == label) return &root;
  for (const auto& c : root.children)
    if (const DbusMenuNode* found = findByLabel(c, label)) return found;
  return nullptr;
}

}  // namespace quibex::testing
