#include "panel/accessibility_service.h"

#include <algorithm>

#include "platform/browsers.h"

namespace quibex {

const char* const AccessibilityService::kNotGrantedText =
    "quibex positions other apps' windows next to its own using the desktop's accessibility "
    "bus (AT-SPI). Turn on assistive technologies in your desktop's accessibility settings "
    "(GNOME: Settings \u2192 Accessibility, or run \"gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true\"), make sure at-spi2-core is "
    "installed, then log out and back in to enable tiling.";

const char* const AccessibilityService::kStaleText =
    "Window tiling stopped working because the desktop's accessibility bus (AT-SPI) is "
    "registered but no longer answers quibex \u2014 this can happen after the accessibility "
    "service crashed or was restarted. Restart it (\"systemctl --user restart "
    "at-spi-dbus-bus\") or log out and back in, then try again.";

AccessibilityService::AccessibilityService(MainLoop& loop, Logger& logger,
                                           AccessibilityProbe& probe, Dialogs& dialogs,
                                           Workspace& workspace)
    : loop_(loop), logger_(logger), probe_(probe), dialogs_(dialogs), workspace_(workspace) {}

bool AccessibilityService::requestAccessibility() {
  if (probe_.isTrusted()) return true;
  if (hasPromptedAccessibility) return false;
  hasPromptedAccessibility = true;
  return probe_.requestTrust();
}

bool AccessibilityService::verifyAccessibilityWorks() {
  if (!probe_.isTrusted()) return false;
  using Outcome = AccessibilityQueryResult::Outcome;
  auto result = probe_.queryFocusedApplication();
  switch (result.outcome) {
    case Outcome::success:
    case Outcome::attributeUnsupported:
    case Outcome::noValue:
      return true;
    case Outcome::apiDisabled:
    case Outcome::cannotComplete:
      logger_.system(
          "[AccessibilityService] Stale TCC entry detected \u2014 the accessibility bus is "
          "registered but AT-SPI calls fail (error: " +
          result.code + ")");
      return false;
    case Outcome::other:
      break;
  }
  logger_.system("[AccessibilityService] AX verification returned unexpected error: " +
                 result.code);
  return false;
}

void AccessibilityService::showTilingPermissionNudge(bool stale) {
  if (hasShownTilingNudge) return;
  hasShownTilingNudge = true;
  AlertRequest alert;
  alert.messageText = stale ? kStaleTitle : kNotGrantedTitle;
  alert.informativeText = stale ? kStaleText : kNotGrantedText;
  alert.buttons = {"Open System Settings", "Not Now"};
  // The logger, dialogs and workspace outlive every main-loop task (composition root).
  loop_.post([alert, &dialogs = dialogs_, &workspace = workspace_] {
    dialogs.runAlert(alert, [&workspace](int button) {
      if (button == 0) workspace.openSettings(SettingsPane::accessibility);
    });
  });
}

WindowTilingService::WindowTilingService(Logger& logger, WindowManager& windows,
                                         DesktopScreens& screens,
                                         AccessibilityService& accessibility,
                                         bool movesNeedAccessibility)
    : logger_(logger),
      windows_(windows),
      screens_(screens),
      accessibility_(accessibility),
      movesNeedAccessibility_(movesNeedAccessibility) {}

bool WindowTilingService::tileWindow(const std::string& name, const Rect& frame) {
  auto log = [this](const std::string& line) { logger_.app("[WindowTilingService] " + line); };
  if (movesNeedAccessibility_ && !accessibility_.isTrusted()) {
    log("Accessibility permission not granted \u2014 cannot tile " + name);
    accessibility_.showTilingPermissionNudge(false);
    return false;
  }
  if (movesNeedAccessibility_ && !accessibility_.verifyAccessibilityWorks()) {
    log("Accessibility TCC entry is stale \u2014 cannot tile " + name);
    accessibility_.showTilingPermissionNudge(true);
    return false;
  }
  const BrowserApp* browser = browserForApplication(name);
  std::vector<std::string> desktopIds = browser ? browser->desktopIds : std::vector<std::string>{};
  std::optional<RunningApplication> app;
  for (const auto& candidate : windows_.runningApplications()) {
    bool byDesktopFile = candidate.desktopId && std::find(desktopIds.begin(), desktopIds.end(),
                                                          *candidate.desktopId) != desktopIds.end();
    if (candidate.localizedName == name || byDesktopFile) {
      app = candidate;
      break;
    }
  }
  if (!app) {
    log("App not found: " + name);
    return false;
  }
  auto windows = windows_.windowsOf(*app);
  if (!windows || windows->empty()) {
    log("No windows found for " + name + " (error: " + (windows ? "0" : windows.error()) + ")");
    return false;
  }
  WindowManager::WindowId window = windows->front();
  if (!screens_.mainScreen()) return false;
  if (auto moved = windows_.setWindowPosition(window, frame); !moved) {
    log("Failed to set position for " + name + " (error: " + moved.error() + ")");
    return false;
  }
  if (auto sized = windows_.setWindowSize(window, {frame.width, frame.height}); !sized) {
    log("Failed to set size for " + name + " (error: " + sized.error() + ")");
    return false;
  }
  log(name + " window tiled successfully");
  return true;
}

}  // namespace quibex
