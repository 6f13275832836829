// The panel's global shortcut in a Wayland session, where no client may grab keys: the
// desktop portal's GlobalShortcuts interface (org.freedesktop.portal.GlobalShortcuts)
// where the desktop's portal has it. Elsewhere `grab` fails with a text that says what to
// do instead: bind `quibex panel toggle` in the compositor. Main loop only; the portal
// answers on the GLib main context.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "base/main_loop.h"
#include "platform/desktop.h"

namespace quibex {

class PortalGlobalHotkey final : public GlobalHotkey {
 public:
  /// `id` names the shortcut to the portal, `description` is what the user sees when the
  /// desktop asks, `preferredTrigger` the keys suggested (XDG shortcut syntax).
  PortalGlobalHotkey(MainLoop& loop, Logger& logger, std::string id, std::string description,
                     std::string preferredTrigger);
  ~PortalGlobalHotkey() override;
  tl::expected<void, std::string> grab(std::function<void()> onPress) override;
  void release() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quibex
