#include "platform/linux/workspace_linux.h"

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

struct LaunchContext {
  std::string uri;
  WorkspaceDone done;
};

}  // namespace

void LinuxWorkspace::openUrl(const std::string& url, WorkspaceDone done) {
  auto* ctx = new LaunchContext{url, std::move(done)};
  g_app_info_launch_default_for_uri_async(
      url.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<LaunchContext> ctx(static_cast<LaunchContext*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          ctx->done({});
          return;
        }
        std::string why = error ? error->message : "no application for this address";
        if (error) g_error_free(error);
        // Desktops whose defaults GIO cannot see still answer xdg-open.
        if (auto xdgOpen = onPath("xdg-open")) {
          ctx->done(spawnDetached({*xdgOpen, ctx->uri}));
          return;
        }
        ctx->done(tl::unexpected(why));
      },
      ctx);
}

void LinuxWorkspace::openFolder(const std::filesystem::path& folder, WorkspaceDone done) {
  GFile* file = g_file_new_for_path(folder.c_str());
  gchar* uri = g_file_get_uri(file);
  std::string text(uri);
  g_free(uri);
  g_object_unref(file);
  openUrl(text, std::move(done));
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
