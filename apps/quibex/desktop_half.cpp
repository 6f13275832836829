// The desktop program's half: the GTK side panel and dictation with hold-to-talk.
#include "desktop_half.h"

#include "platform/display_session.h"
#include "platform/linux/gtk/gtk_clipboard.h"
#include "platform/linux/gtk/gtk_session.h"
#include "voice/voice_hotkey_service.h"
#include "voice/voice_input_linux.h"
#include "voice/whisper_stt_channel.h"

namespace quibex {

namespace {

// The panel's permissions channel starts and stops hold-to-talk through this.
class HoldToTalkControl final : public VoiceHotkeyControl {
 public:
  explicit HoldToTalkControl(VoiceHotkeyService& service) : service_(service) {}
  void start() override { service_.start(); }
  void stop() override { service_.stop(); }
  bool isEnabled() const override { return service_.isEnabled(); }

 private:
  VoiceHotkeyService& service_;
};

class GtkDesktopHalf final : public DesktopHalf {
 public:
  explicit GtkDesktopHalf(DesktopHalfInputs& in)
      // Voice input is built before the panel, which holds on to its channel.
      : voice_(in.loop, in.logger, in.defaults, in.xdg, VoiceSettings::fromEnvironment(in.env),
               &clipboard_, desktopOnWayland()) {
    SidepanelChannels served;
    served.auth = ExternalChannel{in.channels.auth, AuthChannel::acceptedActions()};
    served.location = ExternalChannel{in.channels.location, LocationChannel::acceptedActions()};
    served.whisperSTT = ExternalChannel{voice_.whisperSTT(), WhisperSTTChannel::acceptedActions()};
    if (VoiceHotkeyService* hotkey = voice_.hotkey())
      served.voiceHotkey = std::make_shared<HoldToTalkControl>(*hotkey);
    panel_ = makeDesktopPanel({in.loop, in.logger, in.env, in.xdg, in.server, in.version,
                               clipboard_, served, in.webExtensionDirectory});
    // The final transcript goes to the page when one of Quibex's windows has the focus.
    voice_.setWebViewProvider(
        [this]() -> std::shared_ptr<BridgeWebView> { return panel_->controller().webView(); });
    voice_.setHostFocusQuery([] { return desktopApplicationHasFocus(); });
  }

  DesktopPanel& panel() override { return *panel_; }
  void applicationDidFinishLaunching() override { voice_.applicationDidFinishLaunching(); }
  void systemWillSleep() override { voice_.systemWillSleep(); }
  void teardown() override { voice_.teardown(); }
  bool reportHoldKey(bool down) override { return voice_.reportHoldKey(down); }

 private:
  // The one clipboard of the panel and dictation (the status menu's is the toolkit's).
  GtkClipboardAccess clipboard_;
  LinuxVoiceInput voice_;
  std::unique_ptr<DesktopPanel> panel_;
};

}  // namespace

std::unique_ptr<DesktopHalf> openDesktopHalf(DesktopHalfInputs inputs) {
  if (!openDesktop(detectDisplaySession(inputs.env))) return nullptr;
  inputs.logger.system("[AppDelegate] Desktop: " + desktopDescription());
  return std::make_unique<GtkDesktopHalf>(inputs);
}

}  // namespace quibex
