// Opening things with other programs through GIO: URLs with the default handler or with
// the program of a desktop file, this desktop's settings, and files shown in the file
// manager (org.freedesktop.FileManager1, else the folder). Main loop only; launches are
// asynchronous and report on the main loop.
#pragma once

#include "platform/desktop.h"

namespace quibex {

class GioWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override;
  std::optional<std::string> findApplication(const std::vector<std::string>& desktopIds) override;
  void openURLWithApplication(const std::string& url, const std::string& applicationPath,
                              OpenCompletion done) override;
  bool openSettings(SettingsPane pane) override;
  void revealInFileManager(const std::string& path) override;
  std::string applicationPath() override;
};

/// The desktop files that open `pane` on GNOME, KDE, Xfce and MATE, most specific first.
std::vector<std::string> settingsDesktopIds(SettingsPane pane);

}  // namespace quibex
