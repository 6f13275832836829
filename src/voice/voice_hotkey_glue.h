// The side panel's hold-to-talk glue: connects the hotkey's state machine to the speech
// service, the streaming overlay, the text injector and the page. On recording start it
// shows the overlay, loads a model when none is loaded and starts recording; on stop it
// transcribes and hands the text to the page (when Quibex's panel is focused) or to the
// text injector (otherwise). Owned by the composition root; main loop only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "panel/bridge.h"
#include "voice/overlays.h"
#include "voice/text_injector.h"
#include "voice/voice_hotkey_service.h"
#include "voice/whisper_kit_service.h"

namespace quibex {

struct VoiceHotkeyGlueDeps {
  MainLoop& loop;
  Logger& logger;
  WhisperKitService& speech;
  VoiceHotkeyService& hotkey;
  TextInjector& injector;
  StreamingOverlayWindow& overlay;
  /// True while Quibex's own panel has the keyboard focus (the page gets the text).
  std::function<bool()> isHostFocused;
  /// The panel's web view, or null while there is none.
  std::function<std::shared_ptr<BridgeWebView>()> webView;
  /// The variant loaded when dictation starts with no model loaded.
  std::string defaultVariant;
};

class VoiceHotkeyGlue {
 public:
  explicit VoiceHotkeyGlue(VoiceHotkeyGlueDeps deps);
  ~VoiceHotkeyGlue();
  VoiceHotkeyGlue(const VoiceHotkeyGlue&) = delete;
  VoiceHotkeyGlue& operator=(const VoiceHotkeyGlue&) = delete;

  /// Wires the hotkey's callbacks, starts it and pre-loads the default model. Once, at launch.
  void setupVoiceHotkey();
  /// Stops the hotkey (the panel's teardown).
  void teardown();

  void onRecordingStart();
  void onRecordingStop();

 private:
  struct StartTask;
  void runStartTask(const std::shared_ptr<StartTask>& task, std::shared_ptr<BridgeWebView> view);
  void beginRecording(const std::shared_ptr<StartTask>& task, std::shared_ptr<BridgeWebView> view);
  void finishStop(const std::shared_ptr<StartTask>& task, bool focused,
                  std::shared_ptr<BridgeWebView> view);
  bool focused() const;
  std::shared_ptr<BridgeWebView> currentWebView() const;
  void appLog(const std::string& line);

  VoiceHotkeyGlueDeps deps_;
  std::shared_ptr<StartTask> voiceHotkeyStartTask_;
  /// This hold found a recording of someone else's (the page's) running and leaves it be.
  bool holdIgnored_ = false;
  WeakFactory<VoiceHotkeyGlue> weak_{this};
};

}  // namespace quibex
