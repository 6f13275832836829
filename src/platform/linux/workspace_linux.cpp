#include "platform/linux/workspace_linux.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>

namespace quibex {

namespace {

std::optional<std::string> onPath(const std::string& program) {
  gchar* found = g_find_program_in_path(program.c_str());
  if (!found) return std::nullopt;
  std::string path(found);
  g_free(found);
  return path;
}

// Starts argv detached (GLib reaps the intermediate child); an error text on failure.
WorkspaceOutcome spawnDetached(const std::vector<std::string>& argv) {
  std::vector<gchar*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<gchar*>(a.c_str()));
  raw.push_back(nullptr);
  GError* error = nullptr;
  gboolean ok = g_spawn_async(
      nullptr, raw.data(), nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
      nullptr, nullptr, &error);
  if (ok) return {};
  std::string why = error ? error->message : "could not start " + argv.front();
  if (error) g_error_free(error);
  return tl::unexpected(why);
}

struct DefaultLaunch {
  std::string uri;
  WorkspaceDone done;
};

// Opens `uri` with its default handler; desktops whose defaults GIO cannot see still
// answer xdg-open. Takes `context` (may be null).
void launchDefault(const std::string& uri, GAppLaunchContext* context, WorkspaceDone done) {
  auto* call = new DefaultLaunch{uri, std::move(done)};
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), context, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DefaultLaunch> call(static_cast<DefaultLaunch*>(data));
        auto answer = [&](WorkspaceOutcome outcome) {
          if (call->done) call->done(std::move(outcome));
        };
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) return answer({});
        std::string why = error ? error->message : "no application for this address";
        if (error) g_error_free(error);
        if (auto xdgOpen = onPath("xdg-open")) return answer(spawnDetached({*xdgOpen, call->uri}));
        answer(tl::unexpected(why));
      },
      call);
  if (context) g_object_unref(context);
}

std::string uriOf(const std::filesystem::path& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string text(uri);
  g_free(uri);
  g_object_unref(file);
  return text;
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

void LinuxWorkspace::openUrl(const std::string& url, WorkspaceDone done) {
  launchDefault(url, newLaunchContext(), std::move(done));
}

std::optional<std::string> LinuxWorkspace::defaultBrowserId() {
  GAppInfo* info = g_app_info_get_default_for_uri_scheme("https");
  if (!info) return std::nullopt;
  const char* id = g_app_info_get_id(info);
  std::optional<std::string> result;
  if (id) result = id;
  g_object_unref(info);
  return result;
}

std::optional<std::string> LinuxWorkspace::findApplication(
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

void LinuxWorkspace::openURLWithApplication(const std::string& url,
                                            const std::string& applicationPath,
                                            OpenCompletion done) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(applicationPath.c_str());
  if (!info) {
    done(std::nullopt, "cannot read " + applicationPath);
    return;
  }
  GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
  GAppLaunchContext* context = newLaunchContext();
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
  if (context) g_object_unref(context);
  g_object_unref(info);
}

void LinuxWorkspace::revealInFileManager(const std::string& path) {
  struct Reveal {
    std::string folderUri;
    GAppLaunchContext* context;
  };
  // Where the file manager cannot select the file, its folder opens instead.
  auto* fallback = new Reveal{uriOf(std::filesystem::path(path).parent_path()), newLaunchContext()};
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uriOf(path).c_str());
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    g_variant_builder_clear(&items);
    launchDefault(fallback->folderUri, fallback->context, nullptr);
    delete fallback;
    return;
  }
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Reveal> folder(static_cast<Reveal*>(p));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
          g_error_free(error);
          launchDefault(folder->folderUri, folder->context, nullptr);
        } else if (folder->context) {
          g_object_unref(folder->context);
        }
      },
      fallback);
  g_object_unref(bus);
}

bool LinuxWorkspace::openSettings(SettingsPane pane) {
  for (const auto& id : settingsDesktopIds(pane)) {
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) continue;
    GAppLaunchContext* context = newLaunchContext();
    bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, context, nullptr);
    if (context) g_object_unref(context);
    g_object_unref(info);
    if (ok) return true;
  }
  return false;
}

std::string LinuxWorkspace::applicationPath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

GAppLaunchContext* LinuxWorkspace::newLaunchContext() const {
  if (launchContext_)
    if (void* context = launchContext_()) return G_APP_LAUNCH_CONTEXT(context);
  return nullptr;
}

void LinuxWorkspace::openFolder(const std::filesystem::path& folder, WorkspaceDone done) {
  openUrl(uriOf(folder), std::move(done));
}

std::vector<std::vector<std::string>> LinuxWorkspace::powerSettingsCommands(
    const std::optional<std::string>& currentDesktop) {
  struct Known {
    const char* desktop;
    std::vector<std::string> command;
  };
  static const std::vector<Known> known = {
      {"GNOME", {"gnome-control-center", "power"}},
      {"Unity", {"gnome-control-center", "power"}},
      {"KDE", {"systemsettings", "kcm_powerdevilprofilesconfig"}},
      {"XFCE", {"xfce4-power-manager-settings"}},
      {"MATE", {"mate-power-preferences"}},
      {"X-Cinnamon", {"cinnamon-settings", "power"}},
      {"LXQt", {"lxqt-config-powermanagement"}},
      {"Budgie", {"gnome-control-center", "power"}},
  };
  std::vector<std::vector<std::string>> out;
  std::string desktops = currentDesktop.value_or("");
  // XDG_CURRENT_DESKTOP is a colon-separated list, most specific first.
  size_t start = 0;
  while (start <= desktops.size()) {
    size_t colon = desktops.find(':', start);
    std::string name =
        desktops.substr(start, colon == std::string::npos ? desktops.npos : colon - start);
    for (const auto& k : known)
      if (name == k.desktop && std::find(out.begin(), out.end(), k.command) == out.end())
        out.push_back(k.command);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  for (const auto& k : known)
    if (std::find(out.begin(), out.end(), k.command) == out.end()) out.push_back(k.command);
  return out;
}

void LinuxWorkspace::openPowerSettings(WorkspaceDone done) {
  for (auto command : powerSettingsCommands(currentDesktop_)) {
    if (auto path = onPath(command.front())) {
      command.front() = *path;
      done(spawnDetached(command));
      return;
    }
  }
  done(tl::unexpected(std::string("no power settings program of a known desktop is installed")));
}

void LinuxWorkspace::launchProgram(const std::vector<std::string>& programs,
                                   const std::vector<std::string>& arguments, WorkspaceDone done) {
  for (const auto& program : programs) {
    if (auto path = onPath(program)) {
      std::vector<std::string> argv{*path};
      argv.insert(argv.end(), arguments.begin(), arguments.end());
      done(spawnDetached(argv));
      return;
    }
  }
  std::string names;
  for (const auto& p : programs) names += (names.empty() ? "" : ", ") + p;
  done(tl::unexpected("none of " + names + " is installed"));
}

}  // namespace quibex
