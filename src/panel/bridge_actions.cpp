#include "panel/bridge_actions.h"

#include <filesystem>

#include "base/base64.h"
#include "base/durable_file.h"
#include "base/url.h"
#include "panel/web_view_host.h"
#include "platform/browsers.h"

namespace quibex {

namespace fs = std::filesystem;

PanelBridgeActions::PanelBridgeActions(PanelBridgeActionsServices services, PanelActionsHost& host)
    : s_(std::move(services)), host_(host) {}

void PanelBridgeActions::resolve(const BridgeRequest& r, const std::optional<Json>& result) {
  BridgeHelper::resolve(r.callId, result, r.webView, s_.logger);
}

void PanelBridgeActions::reject(const BridgeRequest& r, const std::string& message) {
  BridgeHelper::reject(r.callId, message, r.webView, s_.logger);
}

void PanelBridgeActions::didReceiveScriptMessage(const BridgeMessage& message) {
  const std::string& channel = message.channel;
  if (channel == "openURL") return openURL(message.body);
  if (channel == "setBrowserType") return setBrowserType(message.body);
  using Handler = void (PanelBridgeActions::*)(const BridgeRequest&);
  Handler handler = nullptr;
  if (channel == "saveFile") handler = &PanelBridgeActions::saveFile;
  if (channel == "folderPicker") handler = &PanelBridgeActions::pickFolder;
  if (channel == "clipboard") handler = &PanelBridgeActions::clipboard;
  if (channel == "permissions") handler = &PanelBridgeActions::permissions;
  if (!handler) return;
  auto request = BridgeHelper::parseBridgeMessage(message, channel, s_.logger);
  if (request) (this->*handler)(*request);
}

void PanelBridgeActions::openURL(const Json& body) {
  if (!body.is_string()) return;
  const std::string& url = body.get_ref<const std::string&>();
  if (auto parts = splitUrl(url); !parts || !parts->scheme) return;
  s_.logger.system("[SidepanelWindow] Opening URL via message handler: " + url);
  host_.openURLInBrowserTiled(url);
}

void PanelBridgeActions::setBrowserType(const Json& body) {
  std::optional<std::string> app;
  if (body.is_string())
    if (const BrowserApp* browser = browserForType(body.get_ref<const std::string&>()))
      app = browser->appName;
  if (!app) {
    s_.logger.system("[SidepanelWindow] WARNING: Rejected invalid browser type: " +
                     (body.is_string() ? body.get<std::string>() : dumpCompact(body)));
    return;
  }
  host_.setSelectedBrowserApp(*app);
  s_.logger.system("[SidepanelWindow] Browser type set to: " + *app +
                   " (from: " + body.get<std::string>() + ")");
}

void PanelBridgeActions::saveFile(const BridgeRequest& r) {
  if (r.action != "saveFile" && r.action != "saveBinaryFile")
    return reject(r, "Unknown saveFile action: " + r.action);
  if (r.args.size() < 2 || !r.args[0].is_string() || !r.args[1].is_string())
    return reject(r, "Missing data or filename");
  std::string bytes = r.args[0].get<std::string>();
  if (r.action == "saveBinaryFile") {
    auto decoded = base64Decode(bytes);
    if (!decoded) return reject(r, "saveBinaryFile: data is not base64");
    bytes = std::move(*decoded);
  }
  std::string name = fs::path(r.args[1].get<std::string>()).filename().string();
  if (name.empty() || name == "." || name == "..") name = "export.json";
  SaveDialogRequest dialog;
  dialog.title = kSaveDialogTitle;
  dialog.suggestedName = name;
  std::string extension = fs::path(name).extension().string();
  dialog.fileExtension = extension.size() > 1 ? extension.substr(1) : "json";
  dialog.canCreateDirectories = true;
  s_.dialogs.runSaveDialog(
      dialog, host_.dialogParent(),
      [weak = weak_from_this(), r,
       bytes = std::move(bytes)](std::optional<std::string> path) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (!path) {
          self->s_.logger.system("[SidepanelWindow] saveFile: user cancelled save dialog");
          return self->resolve(r, std::nullopt);
        }
        self->writeSavedFile(r, *path, std::move(bytes));
      });
}

void PanelBridgeActions::writeSavedFile(const BridgeRequest& r, std::string path,
                                        std::string bytes) {
  auto answer = [weak = weak_from_this(), r, path](tl::expected<void, std::string> written) {
    auto self = weak.lock();
    if (!self) return;
    Logger& log = self->s_.logger;
    if (!written) {
      log.system("[SidepanelWindow] saveFile: write failed: " + written.error());
      return self->reject(r, "Write failed: " + written.error());
    }
    log.system("[SidepanelWindow] saveFile: saved to " + path);
    self->resolve(r, Json(true));
  };
  if (!s_.fileWrites || !s_.loop) return answer(writeFileDurably(path, bytes));
  // A durable write of a large export can take seconds: never on the loop.
  s_.fileWrites->async([loop = s_.loop, path = std::move(path), bytes = std::move(bytes),
                        answer = std::move(answer)]() mutable {
    auto written = writeFileDurably(path, bytes);
    loop->post([answer = std::move(answer), written = std::move(written)]() mutable {
      answer(std::move(written));
    });
  });
}

void PanelBridgeActions::pickFolder(const BridgeRequest& r) {
  if (r.action != "pickFolder") return reject(r, "Unknown folderPicker action: " + r.action);
  FolderDialogRequest dialog;
  dialog.prompt = kFolderPrompt;
  dialog.message = kFolderMessage;
  dialog.canCreateDirectories = true;
  s_.dialogs.runFolderDialog(
      dialog, host_.dialogParent(), [weak = weak_from_this(), r](std::optional<std::string> path) {
        auto self = weak.lock();
        if (!self) return;
        if (!path) {
          self->s_.logger.system("[SidepanelWindow] folderPicker: user cancelled");
          return self->resolve(r, std::nullopt);
        }
        self->s_.logger.system("[SidepanelWindow] folderPicker: chose " + *path);
        fs::path p(*path);
        std::string name = p.filename().string();
        if (name.empty()) name = p.parent_path().filename().string();
        self->resolve(r, Json{{"path", *path}, {"name", name}});
      });
}

void PanelBridgeActions::clipboard(const BridgeRequest& r) {
  if (r.action == "write") {
    if (r.args.empty() || !r.args[0].is_string()) return reject(r, "Missing text argument");
    s_.clipboard.setText(r.args[0].get<std::string>());
    return resolve(r, Json(true));
  }
  if (r.action == "writeHtml") {
    if (r.args.size() < 2 || !r.args[0].is_string() || !r.args[1].is_string())
      return reject(r, "Missing html/text arguments");
    s_.clipboard.setHtml(r.args[0].get<std::string>(), r.args[1].get<std::string>());
    return resolve(r, Json(true));
  }
  reject(r, "Unknown clipboard action: " + r.action);
}

void PanelBridgeActions::permissions(const BridgeRequest& r) {
  AccessibilityService& ax = s_.accessibility;
  const std::string& a = r.action;
  if (a == "getStatus") {
    Json status = {{"accessibility", s_.probe.isTrusted()},
                   {"accessibilityVerified", ax.verifyAccessibilityWorks()},
                   {"inputMonitoring", s_.probe.inputMonitoringPreflight()},
                   {"inputMonitoringVerified", ax.inputMonitoringVerified},
                   {"voiceHotkeyActive", s_.voiceHotkey && s_.voiceHotkey->isEnabled()}};
    return resolve(r, status);
  }
  if (a == "requestAccessibility") {
    ax.hasPromptedAccessibility = false;
    ax.hasPromptedInputMonitoring = false;
    return resolve(r, Json(ax.requestAccessibility()));
  }
  if (a == "requestInputMonitoring") {
    ax.hasPromptedAccessibility = false;
    ax.hasPromptedInputMonitoring = false;
    if (ax.inputMonitoringVerified) return resolve(r, Json(true));
    ax.hasPromptedInputMonitoring = true;
    return resolve(r, Json(s_.probe.requestInputMonitoring()));
  }
  if (a == "openAccessibilitySettings") {
    s_.workspace.openSettings(SettingsPane::accessibility);
    return resolve(r, Json(nullptr));
  }
  if (a == "openInputMonitoringSettings") {
    if (!s_.workspace.openSettings(SettingsPane::inputMonitoring))
      s_.workspace.openSettings(SettingsPane::privacy);
    return resolve(r, Json(nullptr));
  }
  if (a == "revealAppInFinder") {
    std::string path = s_.workspace.applicationPath();
    s_.workspace.revealInFileManager(path);
    return resolve(r, Json(path));
  }
  if (s_.voiceHotkey && a == "startVoiceHotkey") {
    s_.voiceHotkey->start();
    return resolve(r, Json(true));
  }
  if (s_.voiceHotkey && a == "stopVoiceHotkey") {
    s_.voiceHotkey->stop();
    return resolve(r, Json(nullptr));
  }
  reject(r, "Unknown permissions action: " + a);
}

}  // namespace quibex
