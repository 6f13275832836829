// The page's speech channel "whisperSTT": each envelope's action is handed to the speech
// service and answered through BridgeHelper. Load progress reaches the page as
// window.__whisperKitProgress(callId, status, fraction) calls; live transcripts of a
// recording started here reach it through the service. The panel registers this object as
// the channel's serving object (behind the action gate, which holds it weakly). Main loop only.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"
#include "platform/audio_capture.h"
#include "voice/whisper_kit_service.h"

namespace quibex {

/// A double as the page expects it: the shortest text that reads back as the same value,
/// with ".0" on whole numbers ("0.0", "0.85", "1.0"); 0 for values that are not finite.
std::string formatShortestDouble(double value);

class WhisperSTTChannel final : public BridgeMessageHandler {
 public:
  WhisperSTTChannel(MainLoop& loop, Logger& logger, WhisperKitService& service,
                    AudioCapture& capture);

  /// The channel's name and the actions it declares to the gate.
  static constexpr const char* kChannel = "whisperSTT";
  static const std::set<std::string>& acceptedActions();

  void didReceiveScriptMessage(const BridgeMessage& message) override;
  void handleWhisperSTT(const BridgeRequest& request);

 private:
  void answer(const BridgeRequest& request, tl::expected<Json, std::string> outcome);

  MainLoop& loop_;
  Logger& logger_;
  WhisperKitService& service_;
  AudioCapture& capture_;
  WeakFactory<WhisperSTTChannel> weak_{this};
};

}  // namespace quibex
