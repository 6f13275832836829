#include "platform/linux/dbus/atspi_accessibility.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quibex {

namespace {

constexpr int kCallTimeoutMs = 5000;
constexpr char kRegistry[] = "org.a11y.atspi.Registry";
constexpr char kRootPath[] = "/org/a11y/atspi/accessible/root";
constexpr char kNullPath[] = "/org/a11y/atspi/null";
constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kComponent[] = "org.a11y.atspi.Component";
constexpr char kAction[] = "org.a11y.atspi.Action";
constexpr char kText[] = "org.a11y.atspi.Text";
constexpr char kEditableText[] = "org.a11y.atspi.EditableText";
// AT-SPI state bits.
constexpr int kStateActive = 1;
constexpr int kStateEditable = 7;
constexpr int kStateFocused = 12;
constexpr int kStateShowing = 25;
constexpr int kStateVisible = 30;
constexpr guint32 kCoordScreen = 0;

struct Reply {
  GVariant* value = nullptr;
  GError* error = nullptr;
  ~Reply() {
    if (value) g_variant_unref(value);
    if (error) g_error_free(error);
  }
  explicit operator bool() const { return value != nullptr; }
  /// The application does not offer this (the caller may fall back to raw input).
  bool notSupported() const {
    if (!error) return false;
    gchar* name = g_dbus_error_get_remote_error(error);
    std::string remote = name ? name : "";
    g_free(name);
    return remote == "org.freedesktop.DBus.Error.UnknownMethod" ||
           remote == "org.freedesktop.DBus.Error.UnknownObject" ||
           remote == "org.freedesktop.DBus.Error.UnknownInterface" ||
           remote == "org.freedesktop.DBus.Error.NotSupported";
  }
  std::string message() const { return error ? error->message : "no reply"; }
};

struct Ref {
  GDBusConnection* c;
  ~Ref() {
    if (c) g_object_unref(c);
  }
};

void call(Reply& reply, GDBusConnection* connection, const std::string& bus,
          const std::string& path, const char* interface, const char* method, GVariant* args,
          const char* replyType) {
  reply.value =
      g_dbus_connection_call_sync(connection, bus.c_str(), path.c_str(), interface, method, args,
                                  replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &reply.error);
}

struct Extents {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(ScreenPoint p) const {
    return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height;
  }
};

std::vector<AccessibleElement> children(GDBusConnection* c, const AccessibleElement& of,
                                        Reply& reply) {
  std::vector<AccessibleElement> out;
  call(reply, c, of.busName, of.objectPath, kAccessible, "GetChildren", nullptr, "(a(so))");
  if (!reply) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.value, "(a(so))", &iter);
  const gchar* bus = nullptr;
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &bus, &path)) out.push_back({bus, path});
  g_variant_iter_free(iter);
  return out;
}

std::optional<guint64> states(GDBusConnection* c, const AccessibleElement& e) {
  Reply reply;
  call(reply, c, e.busName, e.objectPath, kAccessible, "GetState", nullptr, "(au)");
  if (!reply) return std::nullopt;
  GVariantIter* iter = nullptr;
  g_variant_get(reply.value, "(au)", &iter);
  guint32 word = 0;
  guint64 bits = 0;
  int index = 0;
  while (g_variant_iter_next(iter, "u", &word) && index < 2)
    bits |= guint64(word) << (32 * index++);
  g_variant_iter_free(iter);
  return bits;
}

bool has(guint64 bits, int state) { return (bits >> state) & 1; }

std::optional<Extents> extents(GDBusConnection* c, const AccessibleElement& e) {
  Reply reply;
  call(reply, c, e.busName, e.objectPath, kComponent, "GetExtents",
       g_variant_new("(u)", kCoordScreen), "((iiii))");
  if (!reply) return std::nullopt;
  Extents out;
  g_variant_get(reply.value, "((iiii))", &out.x, &out.y, &out.width, &out.height);
  return out;
}

std::optional<pid_t> processOf(GDBusConnection* c, const std::string& bus) {
  Reply reply;
  call(reply, c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
       "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)");
  if (!reply) return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply.value, "(u)", &pid);
  return static_cast<pid_t>(pid);
}

std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

AtspiBus::AtspiBus(std::string sessionBusAddress)
    : sessionBusAddress_(std::move(sessionBusAddress)) {}

AtspiBus::~AtspiBus() {
  if (connection_) g_object_unref(connection_);
}

GDBusConnection* AtspiBus::connection(std::string* why) {
  std::lock_guard lock(mutex_);
  if (connection_ && !g_dbus_connection_is_closed(connection_))
    return static_cast<GDBusConnection*>(g_object_ref(connection_));
  if (connection_) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
  GError* error = nullptr;
  std::string sessionAddress = sessionBusAddress_;
  if (sessionAddress.empty()) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address) {
      sessionAddress = address;
      g_free(address);
    } else {
      if (why) *why = std::string("no session bus: ") + error->message;
      g_error_free(error);
      return nullptr;
    }
  }
  GDBusConnection* session = g_dbus_connection_new_for_address_sync(
      sessionAddress.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!session) {
    if (why) *why = std::string("cannot reach the session bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  g_object_unref(session);
  std::string a11yAddress;
  if (reply) {
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    a11yAddress = address;
    g_variant_unref(reply);
  } else {
    if (why) *why = std::string("no accessibility bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  connection_ = g_dbus_connection_new_for_address_sync(
      a11yAddress.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!connection_) {
    if (why) *why = std::string("cannot reach the accessibility bus: ") + error->message;
    g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(connection_, FALSE);
  return static_cast<GDBusConnection*>(g_object_ref(connection_));
}

void AtspiBus::reset(GDBusConnection* failed) {
  std::lock_guard lock(mutex_);
  if (connection_ && connection_ == failed) {
    g_object_unref(connection_);
    connection_ = nullptr;
  }
}

bool AtspiBus::answers() {
  Ref c{connection()};
  if (!c.c) return false;
  Reply reply;
  call(reply, c.c, kRegistry, kRootPath, "org.freedesktop.DBus.Properties", "Get",
       g_variant_new("(ss)", kAccessible, "ChildCount"), "(v)");
  if (!reply) reset(c.c);
  return static_cast<bool>(reply);
}

std::function<bool()> atspiTrustProbe(std::shared_ptr<AtspiBus> bus) {
  struct Cache {
    std::optional<std::chrono::steady_clock::time_point> checkedAt;
    bool trusted = false;
  };
  auto cache = std::make_shared<Cache>();
  return [bus, cache] {
    auto now = std::chrono::steady_clock::now();
    auto keep = cache->trusted ? std::chrono::seconds(5) : std::chrono::seconds(1);
    if (!cache->checkedAt || now - *cache->checkedAt >= keep) {
      cache->trusted = bus->answers();
      cache->checkedAt = now;
    }
    return cache->trusted;
  };
}

AtspiAccessibility::AtspiAccessibility(std::shared_ptr<AtspiBus> bus,
                                       std::function<std::optional<pid_t>(ScreenPoint)> pidAtPoint)
    : bus_(std::move(bus)) {
  if (pidAtPoint)
    windowAt_ = [pidAtPoint =
                     std::move(pidAtPoint)](ScreenPoint p) -> std::optional<AccessibleWindowAt> {
      auto pid = pidAtPoint(p);
      if (!pid) return std::nullopt;
      return AccessibleWindowAt{*pid, std::nullopt};
    };
}

AtspiAccessibility::AtspiAccessibility(
    std::shared_ptr<AtspiBus> bus,
    std::function<std::optional<AccessibleWindowAt>(ScreenPoint)> windowAt)
    : bus_(std::move(bus)), windowAt_(std::move(windowAt)) {}

tl::expected<std::optional<AccessibleElement>, std::string> AtspiAccessibility::elementAtPoint(
    ScreenPoint point) {
  std::string why;
  Ref c{bus_->connection(&why)};
  if (!c.c) return tl::unexpected(why);
  std::optional<AccessibleWindowAt> window = windowAt_ ? windowAt_(point) : std::nullopt;
  std::optional<pid_t> pid;
  if (window) {
    pid = window->pid;
    // A toolkit that knows only its window's place answers in the window's coordinates.
    if (window->origin) point = {point.x - window->origin->x, point.y - window->origin->y};
  }

  Reply listing;
  auto applications = children(c.c, {kRegistry, kRootPath}, listing);
  if (!listing) {
    bus_->reset(c.c);
    return tl::unexpected(listing.message());
  }
  // Only the application whose window is on top at the point: when the window system
  // cannot say whose that is, any other application's element there may be hidden under it,
  // so there is no accessible answer (raw input reaches whatever is on top).
  if (!pid) return std::optional<AccessibleElement>{};
  std::vector<AccessibleElement> candidates;
  for (const auto& app : applications)
    if (processOf(c.c, app.busName) == pid) candidates.push_back(app);

  std::optional<AccessibleElement> top;
  bool windowActive = false;
  for (const auto& app : candidates) {
    Reply r;
    for (const auto& w : children(c.c, app, r)) {
      auto bits = states(c.c, w);
      if (!bits || !has(*bits, kStateShowing) || !has(*bits, kStateVisible)) continue;
      auto box = extents(c.c, w);
      if (!box || !box->contains(point)) continue;
      bool active = has(*bits, kStateActive);
      if (!top || (active && !windowActive)) {
        top = w;
        windowActive = active;
      }
    }
  }
  if (!top) return std::optional<AccessibleElement>{};

  AccessibleElement at = *top;
  for (int depth = 0; depth < 64; ++depth) {
    Reply reply;
    call(reply, c.c, at.busName, at.objectPath, kComponent, "GetAccessibleAtPoint",
         g_variant_new("(iiu)", point.x, point.y, kCoordScreen), "((so))");
    if (!reply) {
      if (reply.notSupported()) break;
      return tl::unexpected(reply.message());
    }
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(reply.value, "((&s&o))", &bus, &path);
    if (std::string(path) == kNullPath || (at.busName == bus && at.objectPath == path)) break;
    at = {bus, path};
  }
  return std::optional<AccessibleElement>(at);
}

tl::expected<bool, std::string> AtspiAccessibility::performAction(const AccessibleElement& element,
                                                                  AccessibleAction action) {
  std::string why;
  Ref c{bus_->connection(&why)};
  if (!c.c) return tl::unexpected(why);
  Reply actions;
  call(actions, c.c, element.busName, element.objectPath, kAction, "GetActions", nullptr,
       "(a(sss))");
  if (!actions) {
    if (actions.notSupported()) return false;
    return tl::unexpected(actions.message());
  }
  const std::vector<std::string> wanted =
      action == AccessibleAction::press
          ? std::vector<std::string>{"click", "press"}
          : std::vector<std::string>{"showmenu", "show menu", "menu", "popup", "context menu"};
  GVariantIter* iter = nullptr;
  g_variant_get(actions.value, "(a(sss))", &iter);
  const gchar *name = nullptr, *description = nullptr, *binding = nullptr;
  int index = 0, found = -1;
  while (g_variant_iter_next(iter, "(&s&s&s)", &name, &description, &binding)) {
    if (found < 0 && std::find(wanted.begin(), wanted.end(), lower(name)) != wanted.end())
      found = index;
    ++index;
  }
  g_variant_iter_free(iter);
  if (found < 0) return false;
  Reply done;
  call(done, c.c, element.busName, element.objectPath, kAction, "DoAction",
       g_variant_new("(i)", found), "(b)");
  if (!done) {
    if (done.notSupported()) return false;
    return tl::unexpected(done.message());
  }
  gboolean ok = FALSE;
  g_variant_get(done.value, "(b)", &ok);
  return ok != FALSE;
}

bool AtspiAccessibility::canInsertText(const AccessibleElement& element) {
  Ref c{bus_->connection()};
  if (!c.c) return false;
  Reply interfaces;
  call(interfaces, c.c, element.busName, element.objectPath, kAccessible, "GetInterfaces", nullptr,
       "(as)");
  if (!interfaces) return false;
  bool editable = false;
  GVariantIter* iter = nullptr;
  g_variant_get(interfaces.value, "(as)", &iter);
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name))
    if (std::string(name) == kEditableText) editable = true;
  g_variant_iter_free(iter);
  if (!editable) return false;
  auto bits = states(c.c, element);
  return bits && has(*bits, kStateEditable) && has(*bits, kStateFocused) &&
         has(*bits, kStateShowing);
}

tl::expected<bool, std::string> AtspiAccessibility::insertText(const AccessibleElement& element,
                                                               std::string_view text) {
  std::string why;
  Ref c{bus_->connection(&why)};
  if (!c.c) return tl::unexpected(why);
  auto fail = [](const Reply& r) -> tl::expected<bool, std::string> {
    if (r.notSupported()) return false;
    return tl::unexpected(r.message());
  };
  // The selection is replaced; without one the text goes in at the caret.
  std::optional<int> position;
  Reply count;
  call(count, c.c, element.busName, element.objectPath, kText, "GetNSelections", nullptr, "(i)");
  if (!count) return fail(count);
  gint selections = 0;
  g_variant_get(count.value, "(i)", &selections);
  if (selections > 0) {
    Reply range;
    call(range, c.c, element.busName, element.objectPath, kText, "GetSelection",
         g_variant_new("(i)", 0), "(ii)");
    if (!range) return fail(range);
    gint start = 0, end = 0;
    g_variant_get(range.value, "(ii)", &start, &end);
    if (end > start) {
      Reply removed;
      call(removed, c.c, element.busName, element.objectPath, kEditableText, "DeleteText",
           g_variant_new("(ii)", start, end), "(b)");
      if (!removed) return fail(removed);
      position = start;
    }
  }
  if (!position) {
    Reply caret;
    call(caret, c.c, element.busName, element.objectPath, "org.freedesktop.DBus.Properties", "Get",
         g_variant_new("(ss)", kText, "CaretOffset"), "(v)");
    if (!caret) return fail(caret);
    GVariant* inner = nullptr;
    g_variant_get(caret.value, "(v)", &inner);
    position = g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32) ? g_variant_get_int32(inner) : 0;
    g_variant_unref(inner);
    if (*position < 0) position = 0;
  }
  std::string utf8(text);
  // The length argument is in bytes for GTK and ignored or clamped by other toolkits.
  Reply inserted;
  call(inserted, c.c, element.busName, element.objectPath, kEditableText, "InsertText",
       g_variant_new("(isi)", *position, utf8.c_str(), static_cast<gint>(utf8.size())), "(b)");
  if (!inserted) return fail(inserted);
  gboolean ok = FALSE;
  g_variant_get(inserted.value, "(b)", &ok);
  if (!ok) return false;
  // Leave the caret after the new text, as typing would.
  glong characters = g_utf8_strlen(utf8.c_str(), static_cast<gssize>(utf8.size()));
  Reply moved;
  call(moved, c.c, element.busName, element.objectPath, kText, "SetCaretOffset",
       g_variant_new("(i)", *position + static_cast<gint>(characters)), "(b)");
  return true;
}

std::optional<AccessibleElement> AtspiAccessibility::focusedElement() {
  Ref c{bus_->connection()};
  if (!c.c) return std::nullopt;
  Reply listing;
  auto applications = children(c.c, {kRegistry, kRootPath}, listing);
  if (!listing) {
    bus_->reset(c.c);
    return std::nullopt;
  }
  // A bounded walk: a window with a huge tree (a long list, say) must not stall dictation.
  constexpr int kMaxVisited = 4000;
  int visited = 0;
  for (const auto& app : applications) {
    Reply r;
    for (const auto& window : children(c.c, app, r)) {
      auto bits = states(c.c, window);
      if (!bits || !has(*bits, kStateActive)) continue;
      std::vector<AccessibleElement> pending{window};
      while (!pending.empty() && visited++ < kMaxVisited) {
        AccessibleElement e = pending.back();
        pending.pop_back();
        auto s = states(c.c, e);
        if (!s || !has(*s, kStateShowing)) continue;
        if (has(*s, kStateFocused)) return e;
        Reply kids;
        for (auto& child : children(c.c, e, kids)) pending.push_back(std::move(child));
      }
    }
  }
  return std::nullopt;
}

AtspiTextInsertion::AtspiTextInsertion(std::shared_ptr<AtspiBus> bus,
                                       std::function<void(std::function<void()>)> post)
    : bus_(std::move(bus)), post_(std::move(post)) {}

AtspiTextInsertion::~AtspiTextInsertion() {
  *alive_ = false;
  if (worker_.joinable()) worker_.join();
}

void AtspiTextInsertion::insert(const std::string& text, Done done) {
  // Dictations follow one another; a new one waits for the last insertion to finish.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([bus = bus_, post = post_, alive = std::weak_ptr<bool>(alive_), text,
                         done = std::move(done)]() mutable {
    AtspiAccessibility atspi(bus, std::function<std::optional<pid_t>(ScreenPoint)>());
    bool inserted = false;
    if (auto focused = atspi.focusedElement(); focused && atspi.canInsertText(*focused)) {
      auto r = atspi.insertText(*focused, text);
      inserted = r && *r;
    }
    post([alive, inserted, done = std::move(done)] {
      auto a = alive.lock();
      if (a && *a && done)
        done(inserted ? std::optional<std::string>("accessibility") : std::nullopt);
    });
  });
}

}  // namespace quibex
