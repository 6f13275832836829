// The status menu's behaviour (the part of the application delegate that drives it): it
// keeps the model in step with the server manager's published state, the home hub and the
// updater, refreshes the browser list, storage and sync lines every 3 seconds while the
// menu is open (loopback queries off the main loop), and performs the menu's actions.
// Built once by the composition root over a renderer (the AppIndicator in the product, a
// recording one in tests); main loop only. Late answers after the menu closed still update
// the lines; answers that arrive after the menu object is gone are dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/iso8601.h"
#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/http_fetcher.h"
#include "platform/network_info.h"
#include "platform/status_item.h"
#include "platform/workspace.h"
#include "shell/app_shell.h"
#include "shell/debug_log_export.h"
#include "shell/home_hub.h"
#include "shell/sidecar_endpoint.h"
#include "shell/status_menu_model.h"
#include "shell/updates.h"

namespace quibex {

/// What the menu needs of the side panel. Empty functions mean there is no panel: the
/// sidebar item is then disabled.
struct SidePanelHooks {
  std::function<bool()> isVisible;
  std::function<void()> show;
  std::function<void()> hide;
  bool available() const { return isVisible && show && hide; }
};

struct StatusMenuServices {
  MainLoop& loop;
  Logger& logger;
  ServerManager& server;
  const SidecarEndpoint& endpoint;
  HttpFetcher& http;
  StatusItemRenderer& renderer;
  Clipboard& clipboard;
  Workspace& workspace;
  NetworkInfo& network;
  Alerts& alerts;  ///< alerts and questions
  AppShell& shell;
  HomeHubManager& homeHub;
  UpdateManager& updates;
  DebugLogExporter& debugLog;
  std::function<SystemTime()> wallClock;
  std::filesystem::path logDirectory;
  /// Quits the application (the orderly termination of the composition root).
  std::function<void()> quit;
  std::optional<std::string> interfaceOverride;
};

class StatusMenu {
 public:
  static constexpr std::chrono::seconds refreshInterval{3};

  StatusMenu(StatusMenuServices services, std::optional<std::string> appVersion,
             BrowserProfile browser, SidePanelHooks panel = {});
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  /// Builds the menu and shows it; wires the renderer's callbacks.
  void setupMenuBar();
  /// Opens the menu at the pointer (from the panel's title bar).
  void popUp();
  /// Told each time a desktop panel starts or stops showing the status item.
  void watchShownByDesktop(std::function<void(bool)> changed);
  /// Subscriptions: call after every change of the manager's published state, of the home
  /// hub and of the updater. Each first call delivers the current values.
  void serverStateChanged();
  void homeHubChanged();
  void updatesChanged();
  /// On every READY: the real ports are known; the browser list is fetched.
  void serverDidBecomeReady(const ReadyEvent& ready);
  /// The restart policy's status line.
  void setServerStatusTitle(const std::string& title);
  /// The side panel was shown or hidden by other means (reopen, its own close button).
  void sidebarVisibilityChanged(bool visible);

  void menuWillOpen();
  void menuDidClose();
  void fetchBrowserList();
  void fetchStorageStats();
  /// Runs the action of the item with this id.
  void activate(const std::string& id);

  const StatusMenuModel& model() const { return model_; }
  bool isRefreshing() const { return pollTimer_.has_value(); }
  /// The menu as last handed to the renderer.
  StatusMenuSnapshot snapshot() const { return model_.snapshot(); }

 private:
  void changed();
  void render();
  void refreshRound();
  void armRefresh();
  std::string lanAddress() const;
  void copyNetworkAddress();
  void toggleSidebar();
  void toggleHomeHubMode();
  void togglePreventSleep();
  void openExtensionSettings();
  void logWorkspaceFailure(const std::string& what, const WorkspaceOutcome& outcome);
  std::int64_t nowMs() const;

  StatusMenuServices services_;
  SidePanelHooks panel_;
  StatusMenuModel model_;
  bool renderQueued_ = false;
  bool subscribed_ = false;
  ServerManagerState lastSeen_;
  std::optional<TimerHandle> pollTimer_;
  WeakFactory<StatusMenu> weakFactory_{this};  // last member
};

}  // namespace quibex
