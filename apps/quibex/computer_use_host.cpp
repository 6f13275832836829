#include "computer_use_host.h"

#include "computer_use/action_gate.h"
#include "computer_use/backend.h"
#include "computer_use/dispatcher.h"
#include "computer_use/session_controller.h"
#include "platform/display_session.h"
#include "platform/linux/dbus/atspi_accessibility.h"
#include "platform/linux/wayland/wayland_computer_desktop.h"
#include "platform/linux/wayland/wayland_cursor_overlay.h"
#include "platform/linux/wayland/wayland_input_watch.h"
#include "platform/linux/x11/x11_computer_desktop.h"
#include "platform/linux/x11/x11_cursor_overlay.h"
#include "platform/linux/x11/x11_input_watch.h"

namespace quibex {

// Declared in destruction order: the dispatcher and backend go first, then the desktop's
// worker is stopped (it releases whatever the agent still holds), then the session.
struct ComputerUseHost::Parts {
  std::unique_ptr<UserInputWatch> watch;
  std::unique_ptr<CursorOverlayWindow> overlay;
  std::unique_ptr<ComputerUseSessionController> session;
  std::unique_ptr<ComputerDesktop> desktop;
  std::unique_ptr<ComputerUseBackend> backend;
  std::unique_ptr<ComputerUseActionGate> gate;
  std::unique_ptr<ComputerUseDispatcher> dispatcher;
};

ComputerUseHost::ComputerUseHost(MainLoop& loop, Logger& logger,
                                 std::function<void(const IpcCommand&)> send,
                                 const std::string& displayName, bool headless)
    : parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  auto bus = std::make_shared<AtspiBus>("");
  // A Wayland session is driven through the compositor: XTest and X captures reach only
  // XWayland's windows there (and capture black), which would be worse than nothing.
  DisplaySession session = detectDisplaySession(processEnvironment());
  bool wayland = !headless && displayName.empty() && session.isWayland();
  std::string failure = "the host runs headless (--headless)";
  if (wayland) {
    WaylandDesktopOptions options{session.waylandDisplay, bus, {}};
    if (session.desktopIs("sway"))
      options.swaySocket = processEnvironment()("SWAYSOCK").value_or("");
    auto desktop = WaylandComputerDesktop::open(options);
    if (desktop) {
      p.watch = std::make_unique<WaylandUserInputWatch>(session.waylandDisplay,
                                                        (*desktop)->agentActivity());
      const WaylandFacilities& f = (*desktop)->facilities();
      logger.app(std::string("[ComputerUse] Wayland session: screen capture ") +
                 (f.screencopy ? "yes" : "no") + ", pointer " + (f.virtualPointer ? "yes" : "no") +
                 ", keyboard " + (f.virtualKeyboard ? "yes" : "no") + ", input watch " +
                 (f.idleNotify ? "yes" : "no"));
      p.desktop = std::move(*desktop);
      p.overlay = std::make_unique<WaylandCursorOverlay>(session.waylandDisplay);
    } else {
      failure = desktop.error();
    }
  } else if (!headless) {
    auto desktop = X11ComputerDesktop::open({displayName, bus});
    if (desktop) {
      p.watch = std::make_unique<X11UserInputWatch>(displayName, (*desktop)->agentEvents());
      p.overlay = std::make_unique<X11CursorOverlay>(displayName);
      p.desktop = std::move(*desktop);
    } else {
      failure = desktop.error();
    }
  }
  if (p.desktop) {
    p.session = std::make_unique<ComputerUseSessionController>(loop, *p.watch, *p.overlay);
    auto requested = std::make_shared<bool>(false);
    ComputerUseAccessibilityAccess access{
        atspiTrustProbe(bus), [&logger, requested] {
          if (*requested) return;
          *requested = true;
          logger.system(
              "[ComputerUse] The accessibility bus (AT-SPI) does not answer; turn on assistive "
              "technologies for this session to let the agent click and type");
        }};
    p.backend = std::make_unique<DesktopComputerUseBackend>(loop, *p.desktop, *p.session,
                                                            std::move(access));
    ScreenSize size = p.desktop->displaySize();
    logger.app("[ComputerUse] Desktop ready (" + std::to_string(size.width) + "x" +
               std::to_string(size.height) + ")");
  } else {
    logger.app("[ComputerUse] Computer use unavailable: " + failure);
    p.backend = std::make_unique<UnavailableComputerUseBackend>(failure);
  }
  p.gate = std::make_unique<ComputerUseActionGate>(loop);
  p.dispatcher = std::make_unique<ComputerUseDispatcher>(
      loop, *p.gate, *p.backend,
      [&logger, send = std::move(send)](const std::string& requestId, ComputerActionResult r) {
        if (r.error) logger.app("[ComputerUse] Request " + requestId + " failed: " + *r.error);
        send(computerUseResultCommand(requestId, r));
      });
}

ComputerUseHost::~ComputerUseHost() {
  Parts& p = *parts_;
  p.dispatcher.reset();
  p.gate.reset();
  p.backend.reset();
  p.desktop.reset();
  p.session.reset();
  p.overlay.reset();
  p.watch.reset();
}

void ComputerUseHost::handle(const ComputerUseActionEvent& event) {
  parts_->dispatcher->handleComputerUseAction(event.requestId, event.actionPayload);
}

void ComputerUseHost::sidecarRestarted() { parts_->dispatcher->abandonPending(); }

}  // namespace quibex
