// AccessibilityService: the process's accessibility bookkeeping, shared by the side panel,
// dictation and computer use. It asks for access, tells a working accessibility bus from
// one that is registered but no longer answers (stale), and shows the tiling nudge at most
// once per run. WindowTilingService moves another application's first window beside the
// panel through the window manager, refusing without working accessibility. Both are
// built once by the composition root and used on the main loop only; the flags live for
// the run and are never stored.
#pragma once

#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "platform/desktop.h"
#include "platform/dialogs.h"

namespace quibex {

class AccessibilityService {
 public:
  AccessibilityService(MainLoop& loop, Logger& logger, AccessibilityProbe& probe, Dialogs& dialogs,
                       Workspace& workspace);

  bool hasPromptedAccessibility = false;
  bool hasPromptedInputMonitoring = false;
  /// An input listener has really received events (set by hold-to-talk and computer use).
  bool inputMonitoringVerified = false;
  bool hasShownTilingNudge = false;

  bool isTrusted() { return probe_.isTrusted(); }
  /// True at once when trusted; otherwise asks once per run and returns the answer.
  bool requestAccessibility();
  /// Whether a real accessibility call succeeds (false, with a log line, for a stale grant).
  bool verifyAccessibilityWorks();
  /// The alert that explains how to give tiling its access; once per run, posted to the
  /// main loop so a caller never waits on it.
  void showTilingPermissionNudge(bool stale);

  static constexpr const char* kNotGrantedTitle = "Window tiling needs Accessibility permission";
  static constexpr const char* kStaleTitle = "Accessibility permission needs a refresh";
  static const char* const kNotGrantedText;
  static const char* const kStaleText;

 private:
  MainLoop& loop_;
  Logger& logger_;
  AccessibilityProbe& probe_;
  Dialogs& dialogs_;
  Workspace& workspace_;
};

class WindowTilingService {
 public:
  /// `movesNeedAccessibility`: the window manager moves windows only for a trusted
  /// accessibility client (false where moves are plain window-manager requests, as on X11).
  WindowTilingService(Logger& logger, WindowManager& windows, DesktopScreens& screens,
                      AccessibilityService& accessibility, bool movesNeedAccessibility = true);
  /// Moves and resizes the first window of the first running application called
  /// `appName` (its desktop file's name, or one of the desktop files the browser table
  /// lists for that name) to `frame`. True when both position and size were applied;
  /// every failure is logged and returns false.
  bool tileWindow(const std::string& appName, const Rect& frame);

 private:
  Logger& logger_;
  WindowManager& windows_;
  DesktopScreens& screens_;
  AccessibilityService& accessibility_;
  bool movesNeedAccessibility_;
};

}  // namespace quibex
