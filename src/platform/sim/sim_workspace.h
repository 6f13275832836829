// The workspace for tests: every call is recorded; launches succeed unless the test has a
// failure waiting (or, for addresses, took the default browser away).
#pragma once

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace quibex {

class SimWorkspace final : public Workspace {
 public:
  void openUrl(const std::string& url, WorkspaceDone done) override {
    calls.push_back("openUrl " + url);
    WorkspaceOutcome outcome =
        defaultBrowser ? answer() : tl::unexpected(std::string("no application for this address"));
    if (outcome) openedWithDefault.push_back(url);
    if (done) done(outcome);
  }
  std::optional<std::string> defaultBrowserId() override { return defaultBrowserDesktopId; }
  std::optional<std::string> findApplication(const std::vector<std::string>& desktopIds) override {
    for (const auto& id : desktopIds) {
      auto it = installed.find(id);
      if (it != installed.end()) return it->second;
    }
    return std::nullopt;
  }
  void openURLWithApplication(const std::string& url, const std::string& applicationPath,
                              OpenCompletion done) override {
    openedWithApplication.push_back({url, applicationPath, std::move(done)});
  }
  void openFolder(const std::filesystem::path& folder, WorkspaceDone done) override {
    calls.push_back("openFolder " + folder.string());
    done(answer());
  }
  void revealInFileManager(const std::string& path) override { revealed.push_back(path); }
  bool openSettings(SettingsPane pane) override {
    settingsOpened.push_back(pane);
    return settingsAvailable;
  }
  void openPowerSettings(WorkspaceDone done) override {
    calls.push_back("openPowerSettings");
    done(answer());
  }
  void launchProgram(const std::vector<std::string>& programs,
                     const std::vector<std::string>& arguments, WorkspaceDone done) override {
    std::string line = "launch";
    for (const auto& p : programs) line += " " + p;
    line += " --";
    for (const auto& a : arguments) line += " " + a;
    calls.push_back(line);
    done(answer());
  }
  std::string applicationPath() override { return ownPath; }

  struct OpenWith {
    std::string url, applicationPath;
    OpenCompletion done;  ///< the test completes it
  };
  /// Every call with a WorkspaceDone, in order ("openUrl <url>", "launch <programs> -- <args>").
  std::vector<std::string> calls;
  /// Failures to hand out, oldest first; success once empty.
  std::deque<std::string> failures;
  /// False: the desktop has no default browser, openUrl fails.
  bool defaultBrowser = true;
  /// Addresses the default handler took.
  std::vector<std::string> openedWithDefault;
  /// Installed desktop ids and their files.
  std::map<std::string, std::string> installed;
  std::vector<OpenWith> openedWithApplication;
  std::vector<SettingsPane> settingsOpened;
  bool settingsAvailable = true;
  std::vector<std::string> revealed;
  std::optional<std::string> defaultBrowserDesktopId;
  std::string ownPath = "/opt/quibex/bin/quibex";

 private:
  WorkspaceOutcome answer() {
    if (failures.empty()) return {};
    std::string f = failures.front();
    failures.pop_front();
    return tl::unexpected(f);
  }
};

}  // namespace quibex
