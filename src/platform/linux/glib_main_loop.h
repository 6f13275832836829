// The product's MainLoop: the GLib main context of the thread that runs it (GTK and
// WebKitGTK dispatch on the same context). `post` is thread-safe and keeps posting order;
// delayed tasks use GLib timeouts at millisecond resolution. `run` blocks the calling
// thread until `quit`, which any thread may call. No GLib type appears in this header.
#pragma once

#include <memory>

#include "base/main_loop.h"

namespace quibex {

class GlibMainLoop : public MainLoop {
 public:
  /// Uses the global default context (the one GTK uses).
  GlibMainLoop();
  ~GlibMainLoop() override;
  GlibMainLoop(const GlibMainLoop&) = delete;
  GlibMainLoop& operator=(const GlibMainLoop&) = delete;

  void post(Task task) override;
  TimerHandle postDelayed(Duration delay, Task task) override;
  SteadyTime now() const override;

  /// Dispatches until `quit`. Tasks posted before `quit` still run first.
  void run();
  /// Ends `run` after the tasks posted before this call. Thread-safe.
  void quit();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quibex
