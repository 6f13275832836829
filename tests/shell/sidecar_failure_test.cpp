#include "shell/sidecar_failure.h"

#include <gtest/gtest.h>

namespace quibex {
namespace {

TEST(SidecarFailure, TheCauseComesFromTheLastLaunchsOutput) {
  // What Node.js writes when the port is taken, as the relay log stores it.
  const std::string addressInUse =
      "[2026-12-13T20:01:02.345Z] node:events:497\n"
      "[2026-12-13T20:01:02.345Z]       throw er; // Unhandled 'error' event\n"
      "[2026-12-13T20:01:02.346Z] Error: listen EADDRINUSE: address already in use "
      "127.0.0.1:3900\n"
      "[2026-12-13T20:01:02.346Z]     at Server.setupListenHandle [as _listen2] "
      "(node:net:1908:16)\n"
      "[2026-12-13T20:01:02.346Z]   code: 'EADDRINUSE',\n"
      "[2026-12-13T20:01:02.346Z]   port: 3900\n"
      "[2026-12-13T20:01:02.346Z] }\n";
  std::string older = "[2026-12-13T19:00:00.000Z] Error: listen EADDRINUSE :::4000\n";
  for (int i = 0; i < 50; ++i) older += "[2026-12-13T19:00:01.000Z] served /sidepanel.html\n";
  struct Row {
    const char* name;
    std::string tail;
    std::optional<std::string> cause;
  } rows[] = {
      {"port taken", addressInUse, "port 3900 is in use by another program"},
      {"port taken, no port named", "[t] Error: listen EADDRINUSE\n",
       "port 3847 is in use by another program"},
      {"no permission", "[t] Error: listen EACCES: permission denied 0.0.0.0:80\n",
       "port 80 cannot be opened: permission denied"},
      {"other error: last line", "[t] starting\n[t] SyntaxError: Unexpected token '}'\n\n",
       "SyntaxError: Unexpected token '}'"},
      {"an older run's error does not count", older + "[t] Error: Cannot find module 'x'\n",
       "Error: Cannot find module 'x'"},
      {"no stamp", "plain text without a stamp", "plain text without a stamp"},
      {"empty", "", std::nullopt},
      {"blank lines only", "\n  \n[t]   \n", std::nullopt},
      {"long line cut on a character", "[t] " + std::string(299, 'a') + "\u00e9\u00e9",
       std::string(299, 'a') + "\u2026"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(describeSidecarFailure(r.tail, 3847), r.cause);
  }
}

}  // namespace
}  // namespace quibex
