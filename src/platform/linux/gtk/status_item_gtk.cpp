#include "platform/linux/gtk/status_item_gtk.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <map>
#include <vector>

namespace quibex {

bool initializeGtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

std::string AppIndicatorStatusItem::iconNameFor(const std::string& symbol) {
  if (symbol == "bubble.left.and.bubble.right") return "quibex-status";
  if (symbol == "bubble.left.and.bubble.right.fill") return "quibex-status-connected";
  if (symbol == "flame") return "firefox";
  if (symbol == "safari" || symbol == "globe") return "web-browser";
  return symbol;
}

namespace {

enum class Kind { separator, check, image, plain };

Kind kindOf(const MenuEntry& e) {
  if (e.separator) return Kind::separator;
  if (e.checkable) return Kind::check;
  if (e.image) return Kind::image;
  return Kind::plain;
}

// Same items in the same order with the same kinds: the widgets can be updated in place.
bool sameShape(const std::vector<MenuEntry>& a, const std::vector<MenuEntry>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].id != b[i].id || kindOf(a[i]) != kindOf(b[i]) || a[i].hasSubmenu != b[i].hasSubmenu)
      return false;
  return true;
}

// The dbusmenu form of a key equivalent: one combination, modifiers first, then the key's
// name. GTK's accelerator label only draws it; desktop panels read this property.
GVariant* shortcutOf(const KeyEquivalent& key) {
  GVariantBuilder combination;
  g_variant_builder_init(&combination, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&combination, "s", DBUSMENU_MENUITEM_SHORTCUT_CONTROL);
  if (key.shift) g_variant_builder_add(&combination, "s", DBUSMENU_MENUITEM_SHORTCUT_SHIFT);
  if (key.option) g_variant_builder_add(&combination, "s", DBUSMENU_MENUITEM_SHORTCUT_ALT);
  const gchar* name =
      gdk_keyval_name(gdk_unicode_to_keyval(static_cast<unsigned char>(key.key[0])));
  g_variant_builder_add(&combination, "s", name ? name : key.key.c_str());
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aas"));
  g_variant_builder_add_value(&all, g_variant_builder_end(&combination));
  return g_variant_builder_end(&all);
}

// An indicator without the tray fallback. GtkStatusIcon is an XEmbed tray icon, which
// exists on X11 only: on a Wayland display it asks a tray widget it never made for its scale
// (a failed GTK assertion each time the fallback starts). There the item is a
// StatusNotifierItem or nothing, and the panel's title bar offers its menu meanwhile.
GType traylessIndicatorType() {
  static const GType type = g_type_register_static_simple(
      APP_INDICATOR_TYPE, "QuibexTraylessIndicator", sizeof(AppIndicatorClass),
      [](gpointer klass, gpointer) {
        auto* indicatorClass = static_cast<AppIndicatorClass*>(klass);
        indicatorClass->fallback = nullptr;
        indicatorClass->unfallback = nullptr;
      },
      sizeof(AppIndicator), nullptr, GTypeFlags(0));
  return type;
}

// The indicator for GDK's display: with the tray fallback on X11, without it elsewhere.
AppIndicator* newIndicator(const std::string& id, const char* icon,
                           const std::optional<std::string>& iconThemePath) {
  GdkDisplay* display = gdk_display_get_default();
  const GType type =
      display && GDK_IS_X11_DISPLAY(display) ? APP_INDICATOR_TYPE : traylessIndicatorType();
  const char* category = "ApplicationStatus";
  return APP_INDICATOR(
      iconThemePath
          ? g_object_new(type, "id", id.c_str(), "category", category, "icon-name", icon,
                         "icon-theme-path", iconThemePath->c_str(), nullptr)
          : g_object_new(type, "id", id.c_str(), "category", category, "icon-name", icon, nullptr));
}

constexpr const char* kIdKey = "quibex-menu-id";
constexpr const char* kDbusmenuCacheKey = "dbusmenu-gtk-parser-cached-item";

}  // namespace

struct AppIndicatorStatusItem::Impl {
  AppIndicatorStatusItem* owner = nullptr;
  Options options;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  DbusmenuMenuitem* root = nullptr;
  StatusMenuSnapshot shown;
  bool hasShown = false;
  int updating = 0;  // > 0 while widgets change under our own hand
  bool open = false;
  std::vector<gulong> rootHandlers;

  void opened() {
    if (open) return;
    open = true;
    if (owner->onMenuWillOpen) owner->onMenuWillOpen();
  }
  void closed() {
    if (!open) return;
    open = false;
    if (owner->onMenuDidClose) owner->onMenuDidClose();
  }

  static void onActivate(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->updating) return;
    if (gtk_menu_item_get_submenu(item)) return;  // opening a submenu is no choice
    // A check item toggled itself; the model says what it shows, so put it back until the
    // next snapshot.
    self->restoreChecks();
    // The exporter activates whatever the panel names, enabled or not.
    if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
    if (!id) return;
    std::string chosen(id);
    if (self->owner->onActivate) self->owner->onActivate(chosen);
  }

  void restoreChecks() { restoreChecks(menu, shown.items); }
  void restoreChecks(GtkWidget* shell, const std::vector<MenuEntry>& entries) {
    if (!shell) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    size_t i = 0;
    ++updating;
    for (GList* c = children; c && i < entries.size(); c = c->next, ++i) {
      if (GTK_IS_CHECK_MENU_ITEM(c->data))
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(c->data), entries[i].checked);
      if (entries[i].hasSubmenu)
        restoreChecks(gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data)), entries[i].submenu);
    }
    --updating;
    g_list_free(children);
  }

  void setAccel(GtkWidget* item, const KeyEquivalent& key) {
    if (key.key.empty()) return;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (!GTK_IS_ACCEL_LABEL(child)) return;
    auto mods = static_cast<GdkModifierType>(GDK_CONTROL_MASK | (key.shift ? GDK_SHIFT_MASK : 0) |
                                             (key.option ? GDK_MOD1_MASK : 0));
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), gdk_unicode_to_keyval(key.key[0]), mods);
  }

  GtkWidget* create(const MenuEntry& e) {
    GtkWidget* item = nullptr;
    switch (kindOf(e)) {
      case Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case Kind::check:
        item = gtk_check_menu_item_new_with_label(e.title.c_str());
        break;
      case Kind::image: {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        item = gtk_image_menu_item_new_with_label(e.title.c_str());
        GtkWidget* image =
            gtk_image_new_from_icon_name(iconNameFor(e.image->symbol).c_str(), GTK_ICON_SIZE_MENU);
        gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), image);
        gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        break;
      }
      case Kind::plain:
        item = gtk_menu_item_new_with_label(e.title.c_str());
        break;
    }
    if (!e.separator) {
      g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(onActivate), this);
      setAccel(item, e.key);
    }
    return item;
  }

  void fill(GtkWidget* shell, const std::vector<MenuEntry>& entries) {
    ++updating;
    for (const MenuEntry& e : entries) {
      GtkWidget* item = create(e);
      if (e.hasSubmenu) {
        GtkWidget* sub = gtk_menu_new();
        fill(sub, e.submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      }
      apply(item, nullptr, e);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
      gtk_widget_show(item);
    }
    --updating;
  }

  void apply(GtkWidget* item, const MenuEntry* before, const MenuEntry& e) {
    if (e.separator) return;
    ++updating;
    if (!before || before->title != e.title)
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), e.title.c_str());
    if (!before || before->enabled != e.enabled) gtk_widget_set_sensitive(item, e.enabled);
    if (GTK_IS_CHECK_MENU_ITEM(item) &&
        gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) != e.checked)
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
    if (e.image && kindOf(e) == Kind::image && (!before || before->image != e.image)) {
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item));
      if (GTK_IS_IMAGE(image))
        gtk_image_set_from_icon_name(GTK_IMAGE(image), iconNameFor(e.image->symbol).c_str(),
                                     GTK_ICON_SIZE_MENU);
      G_GNUC_END_IGNORE_DEPRECATIONS
    }
    --updating;
  }

  // What the exporter does not take from the widgets: check items cannot carry a GTK
  // image, so their exported item gets the icon directly; key equivalents are set on the
  // exported item as its shortcut.
  void exportImages(GtkWidget* shell, const std::vector<MenuEntry>& entries) {
    if (!shell) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    size_t i = 0;
    for (GList* c = children; c && i < entries.size(); c = c->next, ++i) {
      const MenuEntry& e = entries[i];
      auto* exported =
          static_cast<GObject*>(g_object_get_data(G_OBJECT(c->data), kDbusmenuCacheKey));
      if (exported && DBUSMENU_IS_MENUITEM(exported) && e.image) {
        auto* mi = DBUSMENU_MENUITEM(exported);
        if (e.checkable)
          dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_ICON_NAME,
                                         iconNameFor(e.image->symbol).c_str());
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_ACCESSIBLE_DESC,
                                       e.image->description.c_str());
      }
      if (exported && DBUSMENU_IS_MENUITEM(exported) && !e.separator) {
        auto* mi = DBUSMENU_MENUITEM(exported);
        if (e.key.key.empty()) {
          dbusmenu_menuitem_property_remove(mi, DBUSMENU_MENUITEM_PROP_SHORTCUT);
        } else {
          dbusmenu_menuitem_property_set_variant(mi, DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                                 shortcutOf(e.key));
        }
      }
      if (e.hasSubmenu) exportImages(gtk_menu_item_get_submenu(GTK_MENU_ITEM(c->data)), e.submenu);
    }
    g_list_free(children);
  }

  void sync(GtkWidget* shell, const std::vector<MenuEntry>& before,
            const std::vector<MenuEntry>& after) {
    if (!sameShape(before, after)) {
      ++updating;
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
      g_list_free(children);
      --updating;
      fill(shell, after);
      return;
    }
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    size_t i = 0;
    for (GList* c = children; c && i < after.size(); c = c->next, ++i) {
      GtkWidget* item = GTK_WIDGET(c->data);
      apply(item, &before[i], after[i]);
      if (after[i].hasSubmenu)
        sync(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), before[i].submenu, after[i].submenu);
    }
    g_list_free(children);
  }

  static gboolean onAboutToShow(DbusmenuMenuitem*, gpointer data) {
    static_cast<Impl*>(data)->opened();
    return FALSE;
  }
  static gboolean onEvent(DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "opened") == 0) self->opened();
    if (g_strcmp0(name, "closed") == 0) self->closed();
    return FALSE;
  }

  void watchExportedRoot() {
    DbusmenuServer* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    DbusmenuMenuitem* node = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &node, nullptr);
    g_object_unref(server);
    if (!node) return;
    root = node;  // keeps the reference
    rootHandlers.push_back(g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                                            G_CALLBACK(onAboutToShow), this));
    rootHandlers.push_back(
        g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT, G_CALLBACK(onEvent), this));
  }
};

AppIndicatorStatusItem::AppIndicatorStatusItem(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->options = std::move(options);
  // Where no panel hosts status items, the indicator falls back to a tray icon (on X11), which
  // first looks for the icon folder in GTK's search path and, when the folder is not there, reads
  // on past the end of that list. With the folder in the list the search stops at it, and
  // the tray icon finds our icon by name.
  if (impl_->options.iconThemePath) addIconFolder(*impl_->options.iconThemePath);
  const char* icon = "quibex-status";
  impl_->indicator = newIndicator(impl_->options.id, icon, impl_->options.iconThemePath);
  app_indicator_set_title(impl_->indicator, impl_->options.title.c_str());
  // Connected: a desktop panel (a StatusNotifier host) shows the item.
  g_signal_connect_swapped(impl_->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                           G_CALLBACK(+[](Impl* self, gboolean connected) {
                             if (self->owner->onShownByDesktopChanged)
                               self->owner->onShownByDesktopChanged(connected);
                           }),
                           impl_.get());
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  // A popup on this screen (the fallback tray icon): "show" and "hide" also come from the
  // exporter's own bookkeeping, so only mapping counts as opening.
  g_signal_connect_swapped(impl_->menu, "map", G_CALLBACK(+[](Impl* self) { self->opened(); }),
                           impl_.get());
  g_signal_connect_swapped(impl_->menu, "unmap", G_CALLBACK(+[](Impl* self) { self->closed(); }),
                           impl_.get());
}

AppIndicatorStatusItem::~AppIndicatorStatusItem() {
  if (impl_->root) {
    for (gulong h : impl_->rootHandlers) g_signal_handler_disconnect(impl_->root, h);
    g_object_unref(impl_->root);
  }
  g_signal_handlers_disconnect_by_data(impl_->menu, impl_.get());
  if (impl_->indicator) {
    g_signal_handlers_disconnect_by_data(impl_->indicator, impl_.get());
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(impl_->indicator);
  }
  gtk_widget_destroy(impl_->menu);
  g_object_unref(impl_->menu);
}

void AppIndicatorStatusItem::addIconFolder(const std::string& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], folder.c_str()) == 0;
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

void AppIndicatorStatusItem::render(const StatusMenuSnapshot& snapshot) {
  Impl& m = *impl_;
  if (!m.hasShown) {
    m.fill(m.menu, snapshot.items);
    app_indicator_set_menu(m.indicator, GTK_MENU(m.menu));
    app_indicator_set_status(m.indicator, APP_INDICATOR_STATUS_ACTIVE);
    m.watchExportedRoot();
  } else {
    m.sync(m.menu, m.shown.items, snapshot.items);
  }
  if (!m.hasShown || m.shown.statusImage != snapshot.statusImage)
    app_indicator_set_icon_full(m.indicator, iconNameFor(snapshot.statusImage.symbol).c_str(),
                                snapshot.statusImage.description.c_str());
  m.shown = snapshot;
  m.hasShown = true;
  m.exportImages(m.menu, snapshot.items);
}

void AppIndicatorStatusItem::popUp() {
  // At the pointer, for the click that asked (its event places the menu on Wayland too).
  GdkEvent* click = gtk_get_current_event();
  gtk_menu_popup_at_pointer(GTK_MENU(impl_->menu), click);
  if (click) gdk_event_free(click);
}

void AppIndicatorStatusItem::popUpAt(int x, int y) {
  // A positioned popup wants the click that caused it; stand in for one on the pointer.
  GdkDisplay* display = gdk_display_get_default();
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  GdkWindow* root = gdk_get_default_root_window();
  GdkEvent* click = gdk_event_new(GDK_BUTTON_PRESS);
  click->button.window = GDK_WINDOW(g_object_ref(root));
  click->button.time = GDK_CURRENT_TIME;
  click->button.button = 1;
  click->button.x = click->button.x_root = x;
  click->button.y = click->button.y_root = y;
  gdk_event_set_device(click, pointer);
  GdkRectangle at{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(impl_->menu), root, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, click);
  gdk_event_free(click);
}

}  // namespace quibex
