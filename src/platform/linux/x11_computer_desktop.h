// The X11 desktop for computer use: a worker thread with its own display connection that
// posts XTest input (the events come from the XTest device, which the input watch counts
// as the agent's), reads the accessibility tree over AT-SPI and captures the root window
// through MIT-SHM. Keys the agent needs but the layout lacks are bound to spare key codes
// for a while and unbound when the worker has been idle. Created by the composition root;
// `run` may be called from any thread; destruction stops the worker after its queue, then
// releases every key and button the agent still holds.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "platform/computer_desktop.h"

namespace quibex {

class AtspiBus;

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

  struct Worker;

 private:
  explicit X11ComputerDesktop(std::unique_ptr<Worker> worker);
  std::unique_ptr<Worker> worker_;
};

}  // namespace quibex
