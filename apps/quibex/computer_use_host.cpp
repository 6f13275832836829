#include "computer_use_host.h"

#include "computer_use/action_gate.h"
#include "computer_use/backend.h"
#include "computer_use/dispatcher.h"
#include "computer_use/session_controller.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/x11_computer_desktop.h"
#include "platform/linux/x11_cursor_overlay.h"
#include "platform/linux/x11_input_watch.h"

namespace quibex {

// Declared in destruction order: the dispatcher and backend go first, then the desktop's
// worker is stopped (it releases whatever the agent still holds), then the session.
struct ComputerUseHost::Parts {
  std::unique_ptr<X11UserInputWatch> watch;
  std::unique_ptr<X11CursorOverlay> overlay;
  std::unique_ptr<ComputerUseSessionController> session;
  std::unique_ptr<X11ComputerDesktop> desktop;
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
  tl::expected<std::unique_ptr<X11ComputerDesktop>, std::string> desktop =
      tl::unexpected(std::string("the host runs headless (--headless)"));
  if (!headless) desktop = X11ComputerDesktop::open({displayName, bus});
  if (desktop) {
    p.desktop = std::move(*desktop);
    p.watch = std::make_unique<X11UserInputWatch>(displayName, p.desktop->agentEvents());
    p.overlay = std::make_unique<X11CursorOverlay>(displayName);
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
    logger.app("[ComputerUse] Computer use unavailable: " + desktop.error());
    p.backend = std::make_unique<UnavailableComputerUseBackend>(desktop.error());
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
