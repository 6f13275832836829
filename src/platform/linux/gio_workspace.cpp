#include "platform/linux/gio_workspace.h"

#include <gdk/gdk.h>
#include <gio/gdesktopappinfo.h>

#include <filesystem>
#include <memory>

namespace quibex {

namespace {

GAppLaunchContext* launchContext() {
  GdkDisplay* display = gdk_display_get_default();
  if (display) return G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  return g_app_launch_context_new();
}

bool openWithDefault(const std::string& uri) {
  GAppLaunchContext* context = launchContext();
  GError* error = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  if (error) g_error_free(error);
  g_object_unref(context);
  return ok;
}

}  // namespace

std::vector<std::string> settingsDesktopIds(SettingsPane pane) {
  switch (pane) {
    case SettingsPane::accessibility:
      return {"gnome-universal-access-panel.desktop",
              "kcm_access.desktop",
              "xfce4-accessibility-settings.desktop",
              "mate-at-properties.desktop",
              "org.gnome.Settings.desktop",
              "gnome-control-center.desktop",
              "systemsettings.desktop"};
    case SettingsPane::inputMonitoring:
      return {"gnome-keyboard-panel.desktop", "kcm_keyboard.desktop",
              "xfce-keyboard-settings.desktop", "mate-keyboard.desktop"};
    case SettingsPane::privacy:
      return {"gnome-privacy-panel.desktop",   "org.gnome.Settings.desktop",
              "gnome-control-center.desktop",  "systemsettings.desktop",
              "xfce-settings-manager.desktop", "mate-control-center.desktop"};
  }
  return {};
}

bool GioWorkspace::openURL(const std::string& url) { return openWithDefault(url); }

std::optional<std::string> GioWorkspace::findApplication(
    const std::vector<std::string>& desktopIds) {
  for (const auto& id : desktopIds) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) continue;
    std::string path = g_desktop_app_info_get_filename(info);
    g_object_unref(info);
    return path;
  }
  return std::nullopt;
}

void GioWorkspace::openURLWithApplication(const std::string& url,
                                          const std::string& applicationPath, OpenCompletion done) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(applicationPath.c_str());
  if (!info) {
    done(std::nullopt, "cannot read " + applicationPath);
    return;
  }
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GAppLaunchContext* context = launchContext();
  struct Call {
    OpenCompletion done;
    std::string name;
  };
  auto* call = new Call{std::move(done), g_app_info_get_name(G_APP_INFO(info))};
  g_app_info_launch_uris_async(
      G_APP_INFO(info), &uris, context, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Call> call(static_cast<Call*>(p));
        GError* error = nullptr;
        if (g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error)) {
          call->done(call->name, std::nullopt);
        } else {
          std::string message = error ? error->message : "launch failed";
          if (error) g_error_free(error);
          call->done(std::nullopt, message);
        }
      },
      call);
  g_object_unref(context);
  g_object_unref(info);
}

bool GioWorkspace::openSettings(SettingsPane pane) {
  for (const auto& id : settingsDesktopIds(pane)) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) continue;
    GAppLaunchContext* context = launchContext();
    bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, context, nullptr);
    g_object_unref(context);
    g_object_unref(info);
    if (ok) return true;
  }
  return false;
}

void GioWorkspace::revealInFileManager(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  std::string folder =
      "file://" + std::filesystem::path(path).parent_path().string();  // the fallback
  auto* fallback = new std::string(folder);
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    openWithDefault(*fallback);
    delete fallback;
    return;
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::string> folder(static_cast<std::string*>(p));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          g_error_free(error);
          openWithDefault(*folder);
        }
      },
      fallback);
  g_object_unref(bus);
}

std::string GioWorkspace::applicationPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

}  // namespace quibex
