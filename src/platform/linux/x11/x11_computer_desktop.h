// The X11 desktop for computer use: a worker thread with its own display connection that
// posts XTest input (noting each event in the ledger the input watch reads, so that other
// XTest clients count as the user), reads the accessibility tree over AT-SPI and captures
// the main display through MIT-SHM. The main display is the primary monitor (XRandR);
// points are relative to its top-left corner. The host's own windows (this process's) are
// left out of captures (through the windows' Composite pixmaps; blacked out where Composite
// is missing) and are never clicked. Keys the agent types but the layout lacks are bound to
// a run of spare key codes, many at a time, and unbound when the worker has been idle.
// Created by the composition root; `run` may be called from any thread; destruction stops
// the worker after its queue, then releases every key and button the agent still holds.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

typedef struct _XDisplay Display;

#include "platform/computer_desktop.h"

namespace quibex {

class AtspiBus;
class X11AgentEventLedger;

/// The main display's rectangle in X screen coordinates: the primary monitor, or the one at
/// the origin, or the first one; the whole screen when XRandR names none.
struct X11DisplayArea {
  int x = 0, y = 0, width = 0, height = 0;
};
X11DisplayArea x11MainDisplayArea(Display* display);

struct X11DesktopOptions {
  /// Display name; empty means $DISPLAY.
  std::string displayName;
  /// The accessibility bus (shared with the trust probe); made from the environment's
  /// session bus when null.
  std::shared_ptr<AtspiBus> accessibilityBus;
};

class X11ComputerDesktop final : public ComputerDesktop {
 public:
  /// Opens the display (and checks for XTest); an error text when there is none.
  static tl::expected<std::unique_ptr<X11ComputerDesktop>, std::string> open(
      const X11DesktopOptions& options);
  ~X11ComputerDesktop() override;

  ScreenSize displaySize() const override;
  void run(std::function<void(DesktopWorkerContext&)> job) override;
  /// What the worker's XTest connection sends, for the input watch.
  const std::shared_ptr<X11AgentEventLedger>& agentEvents() const;

  struct Worker;

 private:
  explicit X11ComputerDesktop(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace quibex
