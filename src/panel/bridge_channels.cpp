#include "panel/bridge_channels.h"

#include <algorithm>

namespace quibex {

const std::vector<BridgeChannel>& bridgeChannels() {
  static const std::vector<BridgeChannel> channels = {
      {"whisperSTT",
       {"deleteModelCache", "getStatus", "getSupportedModels", "isModelCached", "listAudioDevices",
        "loadModel", "setAudioDevice", "startNativeRecording", "stopNativeRecording", "transcribe",
        "unloadModel"}},
      {"saveFile", {"saveBinaryFile", "saveFile"}},
      {"folderPicker", {"pickFolder"}},
      {"permissions",
       {"getStatus", "openAccessibilitySettings", "openInputMonitoringSettings",
        "requestAccessibility", "requestInputMonitoring", "revealAppInFinder", "startVoiceHotkey",
        "stopVoiceHotkey"}},
      {"clipboard", {"write", "writeHtml"}},
      {"auth",
       {"keychainGet", "keychainRemove", "keychainSet", "startAppleOAuth", "startGoogleOAuth",
        "startMcpOAuth", "startMicrosoftOAuth"}},
      {"location", {"checkPermission", "getCurrentLocation"}},
  };
  return channels;
}

std::set<std::string> declaredActions(std::string_view channel) {
  for (const auto& c : bridgeChannels())
    if (c.name == channel) return c.acceptedActions;
  return {};
}

const std::vector<std::string>& bareChannels() {
  static const std::vector<std::string> names = {"openURL", "setBrowserType"};
  return names;
}

const std::vector<std::string>& bridgeCallbacks() {
  static const std::vector<std::string> names = {"__QuibexBridgeReject",
                                                 "__QuibexBridgeResolve",
                                                 "__QuibexRelayAuthModule.setRelaySessionSecret",
                                                 "__QuibexResume",
                                                 "__QuibexSetRelaySessionSecret",
                                                 "__quibexHubInstallFromNative",
                                                 "__voiceHotkeyStateChange",
                                                 "__voiceHotkeyTranscription",
                                                 "__whisperKitProgress",
                                                 "__whisperKitStreamingUpdate"};
  return names;
}

const std::vector<std::string>& bridgeGlobals() {
  static const std::vector<std::string> names = {
      "__QuibexNativeAppInfo",  "__QuibexNativeBridge",       "__QuibexNativeCapabilities",
      "__QuibexNativePlatform", "__QuibexPendingRelaySecret", "__QuibexSetRelaySessionSecret",
      "__quibexHostLanguage",   "__quibexPendingHubInstall"};
  return names;
}

std::vector<BridgeChannel> servedChannels(const SidepanelChannels& channels) {
  std::vector<BridgeChannel> out;
  for (const auto& declared : bridgeChannels()) {
    const std::optional<ExternalChannel>* external = nullptr;
    if (declared.name == "auth") external = &channels.auth;
    if (declared.name == "location") external = &channels.location;
    if (declared.name == "whisperSTT") external = &channels.whisperSTT;
    if (external) {
      if (*external && (*external)->handler)
        out.push_back({declared.name, (*external)->acceptedActions});
      continue;
    }
    BridgeChannel served = declared;
    if (declared.name == "permissions" && !channels.voiceHotkey) {
      served.acceptedActions.erase("startVoiceHotkey");
      served.acceptedActions.erase("stopVoiceHotkey");
    }
    out.push_back(std::move(served));
  }
  return out;
}

ShellSurface shellSurfaceFor(const SidepanelChannels& channels) {
  ShellSurface surface;
  for (auto& c : servedChannels(channels)) surface.channels[c.name] = c.acceptedActions;
  surface.bareChannels = bareChannels();
  bool speech = channels.whisperSTT && channels.whisperSTT->handler;
  for (const auto& name : bridgeCallbacks()) {
    if (name.starts_with("__whisperKit") && !speech) continue;
    if (name.starts_with("__voiceHotkey") && !channels.voiceHotkey) continue;
    surface.callbacks.push_back(name);
  }
  surface.globals = bridgeGlobals();
  return surface;
}

}  // namespace quibex
