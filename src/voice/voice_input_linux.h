// The host's voice input, built from the real desktop pieces: the speech service over
// PocketSphinx, ALSA capture and the model repository; the page's whisperSTT serving
// object; and, where there is a display, hold-to-talk with its overlays and text
// injection. Built once by the host's composition root on the main loop; main loop only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "base/logger.h"
#include "base/main_loop.h"
#include "base/user_defaults.h"
#include "base/xdg_paths.h"
#include "panel/bridge.h"
#include "platform/clipboard.h"
#include "voice/voice_settings.h"

namespace quibex {

class WhisperKitService;
class WhisperSTTChannel;
class VoiceHotkeyService;

class LinuxVoiceInput {
 public:
  /// `clipboard`: the desktop's clipboard, which text injection saves, pastes from and
  /// restores; with it hold-to-talk, the overlays and text injection are built (it needs a
  /// display), without it (null) none of them.
  /// `wayland`: GTK runs on Wayland: no desktop-wide key watch (the hold key comes through
  /// `reportHoldKey`), and dictated text goes in through the accessibility bus, else a
  /// paste typed on the compositor's virtual keyboard, else "Copied!".
  LinuxVoiceInput(MainLoop& loop, Logger& logger, UserDefaults& defaults, const XdgPaths& xdg,
                  VoiceSettings settings, Clipboard* clipboard, bool wayland = false);
  ~LinuxVoiceInput();
  LinuxVoiceInput(const LinuxVoiceInput&) = delete;
  LinuxVoiceInput& operator=(const LinuxVoiceInput&) = delete;

  /// The speech service (the panel's permission and status code may read it).
  WhisperKitService& speech();
  /// The serving object of the page's "whisperSTT" channel.
  std::shared_ptr<WhisperSTTChannel> whisperSTT();
  /// The hold-to-talk service (start/stop from the page's permissions channel); null
  /// without a display.
  VoiceHotkeyService* hotkey();

  /// Whether Quibex's panel has the keyboard focus; until set, it never has.
  void setHostFocusQuery(std::function<bool()> isFocused);
  /// The panel's web view (dictation needs it: the page shows the recording state).
  /// Hold-to-talk starts once this is set and the launch has finished.
  void setWebViewProvider(std::function<std::shared_ptr<BridgeWebView>()> webView);
  /// The shared input-monitoring flag; until set, a flag of this object's own.
  void setInputMonitoringFlag(std::function<bool()> isVerified, std::function<void()> markVerified);

  /// Starts hold-to-talk (with a web view provider) and pre-loads the default model; 4 s
  /// later, prewarms the last used model if it is on disk. Once, after launch.
  void applicationDidFinishLaunching();
  /// The hold key went down (true) or up (false) outside the desktop's key watch (a
  /// command bound in the compositor). False when hold-to-talk is not listening.
  bool reportHoldKey(bool pressed);
  /// The machine is about to sleep.
  void systemWillSleep();
  /// The panel is going away.
  void teardown();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace quibex
