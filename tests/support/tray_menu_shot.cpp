// Pops the status menu up on the screen as the fallback tray icon would, with the lines of
// a running host, and saves a picture of the screen: tray_menu_shot OUTPUT.png. Meant for
// a private display (tests/desktop/desktop-session.sh); not a test.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/desktop_toolkit.h"
#include "platform/linux/gtk/status_item_gtk.h"
#include "shell/status_menu_model.h"

int main(int argc, char** argv) {
  using namespace quibex;
  if (argc != 2 || !initializeGtk()) return 2;
  StatusMenuModel model(std::string("0.1.0"), *browserProfileFor(std::nullopt), 3847);
  model.updateServerStatus(true, 3847, 3848);
  SyncStatus sync;
  sync.extensionBuild = "2025.3.1";
  sync.threadsCount = 12;
  sync.attachmentsCount = 3;
  sync.hasSettings = true;
  sync.hasUIAssets = true;
  sync.uiAssetsVersion = "0.1.0";
  sync.agentBundleVersion = "0.1.0";
  sync.lastSyncTimestamp = 1;
  model.updateSyncStatus(sync, 1 + 90000);
  ServerStatus status;
  status.isRunning = true;
  status.extensionConnected = true;
  status.clientCount = 1;
  model.updateDetailedStatus(status, "192.168.1.20", 3847);
  model.updateBrowsersMenu({{MenuBrowserEntry{"Firefox", "firefox", "ff-1", 3}}, "ff-1"});
  model.updateStorageMenu(StorageStats{5452595, 12, 3, 2});
  model.updateHomeHubMenuState(HomeHubSettings{true, false, true}, false);
  model.updateWoLStatus(WakeOnLanStatus{true, "eth0", "A4:BB:6D:01:02:0F", ""});
  AppIndicatorStatusItem item(AppIndicatorStatusItem::Options{});
  item.render(model.snapshot());
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        static_cast<AppIndicatorStatusItem*>(data)->popUpAt(40, 30);
        return G_SOURCE_REMOVE;
      },
      &item);
  std::string out = argv[1];
  g_timeout_add(
      1500,
      [](gpointer data) -> gboolean {
        std::string command = "import -window root '" + *static_cast<std::string*>(data) + "'";
        if (std::system(command.c_str()) != 0)
          std::fprintf(stderr, "tray_menu_shot: import failed\n");
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &out);
  gtk_main();
  return 0;
}
