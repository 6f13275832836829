// A side panel over the in-memory desktop: one 1440x900 monitor whose work area leaves a
// 25-pixel bar at the top, a browser and an editor running, virtual time, and a private
// data directory. Tests drive the controller and read back what the desktop was asked.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "base/durable_file.h"
#include "base/virtual_main_loop.h"
#include "panel/sidepanel_window_controller.h"
#include "panel/sim/sim_web_view.h"
#include "platform/sim/sim_clipboard.h"
#include "platform/sim/sim_desktop.h"

namespace quibex {

class PanelFixture : public ::testing::Test {
 protected:
  static constexpr Rect kScreen{0, 0, 1440, 900};
  static constexpr Rect kVisible{0, 0, 1440, 875};

  void SetUp() override {
    char tmpl[] = "/tmp/quibex-panel-XXXXXX";
    root_ = mkdtemp(tmpl);
    screens_.screenList = {{kScreen, kVisible}};
    editor_ = {"Text Editor", std::string("Gedit"), std::string("org.gnome.gedit.desktop"), 200};
    firefox_ = {"Firefox ESR", std::string("firefox-esr"), std::string("firefox-esr.desktop"), 300};
    self_ = {"Quibex", std::string("Quibex"), std::nullopt, 100};
    windows_.apps = {{editor_, {{11, {50, 100, 800, 600}}}},
                     {firefox_, {{21, {100, 50, 900, 700}}}},
                     {self_, {{1, {0, 0, 425, 875}}}}};
    workspace_.installed = {
        {"firefox-esr.desktop", "/usr/share/applications/firefox-esr.desktop"},
        {"google-chrome.desktop", "/usr/share/applications/google-chrome.desktop"}};
  }
  void TearDown() override {
    panel_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::filesystem::path dataDir() const { return root_ / "data"; }
  std::filesystem::path stateFile() const { return dataDir() / "sidepanel-window.json"; }

  /// Builds the controller (after the test has written any state file it wants).
  SidepanelWindowController& make(SidepanelChannels channels = {}) {
    SidepanelServices services{
        loop_,
        log_,
        fixedEnvironment({{"QUIBEX_DATA_DIR", dataDir().string()}}),
        root_ / "support",
        windowFactory_,
        webViewFactory_,
        screens_,
        windows_,
        workspace_,
        hotkey_,
        dialogs_,
        clipboard_,
        probe_,
        accessibility_,
        tiling_,
        [] { return std::string("window.__QuibexNativeCapabilities = {};"); },
        [this] { return managerSecret_; },
        {"1.2.3", "45", "de-DE"}};
    services.fileWrites = fileWrites_;
    panel_ = std::make_unique<SidepanelWindowController>(services, std::move(channels));
    panel_->setPort(4100);
    return *panel_;
  }

  SimPanelWindow& window() { return *windowFactory_.created.back(); }
  SimPanelWebView& view() { return *webViewFactory_.created.back(); }
  /// Shows the panel, lets the page finish loading and the show's delayed work run.
  void showLoaded() {
    panel_->show();
    view().finishLoad();
    loop_.advance(std::chrono::seconds(1));
  }
  std::string stateText() const { return readFile(stateFile()).value_or("<no file>"); }
  bool logged(const std::vector<std::string>& lines, const std::string& text) const {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path root_;
  VirtualMainLoop loop_;
  /// Where saved files are written; null (the default) writes them at once.
  SerialQueue* fileWrites_ = nullptr;
  RecordingLogger log_;
  SimScreens screens_;
  SimWindowManager windows_;
  SimWorkspace workspace_;
  SimGlobalHotkey hotkey_;
  SimDialogs dialogs_;
  SimClipboard clipboard_;
  SimAccessibilityProbe probe_;
  SimPanelWindowFactory windowFactory_{screens_};
  SimPanelWebViewFactory webViewFactory_;
  AccessibilityService accessibility_{loop_, log_, probe_, dialogs_, workspace_};
  WindowTilingService tiling_{log_, windows_, screens_, accessibility_};
  std::optional<std::string> managerSecret_;
  RunningApplication editor_, firefox_, self_;
  std::unique_ptr<SidepanelWindowController> panel_;
};

}  // namespace quibex
