// The bridge channels the side panel serves itself: opening links and choosing the
// browser (bare channels), saving a file through a save dialog, picking a folder, writing
// the clipboard, and reading and requesting the permissions the host needs. Owned by the
// side panel controller through a shared_ptr (the gates hold it weakly); main loop only.
// Dialogs answer from their completions, so several can be pending at once.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/serial_queue.h"
#include "panel/accessibility_service.h"
#include "panel/bridge.h"
#include "panel/bridge_channels.h"
#include "platform/clipboard.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"

namespace quibex {

/// What the actions need from the panel that owns them.
class PanelActionsHost {
 public:
  virtual ~PanelActionsHost() = default;
  virtual void openURLInBrowserTiled(const std::string& url) = 0;
  virtual void setSelectedBrowserApp(const std::string& appName) = 0;
  /// The window dialogs attach to; null when there is none.
  virtual PanelWindow* dialogParent() = 0;
};

struct PanelBridgeActionsServices {
  Logger& logger;
  Dialogs& dialogs;
  Clipboard& clipboard;
  Workspace& workspace;
  AccessibilityProbe& probe;
  AccessibilityService& accessibility;
  /// Absent in a build without hold-to-talk (its two actions are then not offered).
  std::shared_ptr<VoiceHotkeyControl> voiceHotkey;
  /// Saved files are written on `fileWrites` and answered on `loop`; without a queue they
  /// are written at once.
  MainLoop* loop = nullptr;
  SerialQueue* fileWrites = nullptr;
};

class PanelBridgeActions final : public BridgeMessageHandler,
                                 public std::enable_shared_from_this<PanelBridgeActions> {
 public:
  PanelBridgeActions(PanelBridgeActionsServices services, PanelActionsHost& host);
  /// Dispatches by channel name; names it does not serve are ignored.
  void didReceiveScriptMessage(const BridgeMessage& message) override;

  static constexpr const char* kSaveDialogTitle = "Export Conversations";
  static constexpr const char* kFolderPrompt = "Add Folder";
  static constexpr const char* kFolderMessage =
      "Choose a folder for Quibex to read, write, and search in.";

 private:
  void openURL(const Json& body);
  void setBrowserType(const Json& body);
  void saveFile(const BridgeRequest& request);
  void writeSavedFile(const BridgeRequest& request, std::string path, std::string bytes);
  void pickFolder(const BridgeRequest& request);
  void clipboard(const BridgeRequest& request);
  void permissions(const BridgeRequest& request);
  void resolve(const BridgeRequest& request, const std::optional<Json>& result);
  void reject(const BridgeRequest& request, const std::string& message);

  PanelBridgeActionsServices s_;
  PanelActionsHost& host_;
};

}  // namespace quibex
