// What the side panel offers the page: the gated channels with their actions, the bare
// channels, the page callbacks the host calls and the globals it sets, and from those the
// ShellSurface the server manager advertises. The full declaration is fixed; what a build
// registers and advertises is the part it serves (a channel whose serving object is absent
// is neither registered nor advertised). Pure; safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "panel/bridge.h"
#include "sidecar/status_records.h"

namespace quibex {

struct BridgeChannel {
  std::string name;
  std::set<std::string> acceptedActions;
  bool operator==(const BridgeChannel&) const = default;
};

/// Every gated channel in registration order, with its declared actions.
const std::vector<BridgeChannel>& bridgeChannels();
/// The declared actions of `channel` (empty for an unknown name).
std::set<std::string> declaredActions(std::string_view channel);
/// "openURL", "setBrowserType": a plain text body, no answer.
const std::vector<std::string>& bareChannels();
/// Every page callback the host may call, in order.
const std::vector<std::string>& bridgeCallbacks();
/// Every page global the host sets, in order.
const std::vector<std::string>& bridgeGlobals();

/// A channel served by an object from outside the panel (sign-in, location, speech).
struct ExternalChannel {
  std::shared_ptr<BridgeMessageHandler> handler;
  /// The actions that object serves; normally declaredActions of its channel.
  std::set<std::string> acceptedActions;
};

/// Starts and stops the hold-to-talk key (the speech side provides it).
class VoiceHotkeyControl {
 public:
  virtual ~VoiceHotkeyControl() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isEnabled() const = 0;
};

/// The serving objects a build hands to the panel; absent ones are not offered.
struct SidepanelChannels {
  std::optional<ExternalChannel> auth = std::nullopt;
  std::optional<ExternalChannel> location = std::nullopt;
  std::optional<ExternalChannel> whisperSTT = std::nullopt;
  std::shared_ptr<VoiceHotkeyControl> voiceHotkey = nullptr;
};

/// The gated channels this build registers, in declaration order, each with the actions
/// it serves: the panel's own four always (the permissions channel's hold-to-talk actions
/// only with a voice hotkey), the others only with their serving object.
std::vector<BridgeChannel> servedChannels(const SidepanelChannels& channels);

/// The surface the server manager advertises for a panel serving `channels`: the served
/// channels, both bare channels, the callbacks it calls (the speech ones only with their
/// services) and every global.
ShellSurface shellSurfaceFor(const SidepanelChannels& channels);

}  // namespace quibex
