// Waiting in a test that runs GTK or GLib on its own thread: the default main context is
// pumped between polls, so windows map and D-Bus answers arrive while the test waits.
#pragma once

#include <glib.h>

#include <chrono>

#include "wait_for.h"

namespace quibex::test {

template <typename Done>
bool waitForPumpingGlib(Done&& done, std::chrono::milliseconds limit) {
  return waitFor(done, limit, [] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  });
}

}  // namespace quibex::test
