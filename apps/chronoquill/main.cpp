// chronoquill: the calendar tool the sidecar runs once per request. One command and one
// JSON argument text in, one JSON line on standard output, exit status 0 or 1.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/environment.h"
#include "calendar/commands.h"
#include "calendar/local_zone.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  quibex::EnvLookup env = quibex::processEnvironment();
  auto zone = quibex::calendar::LocalZone::fromEnvironment(env);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto result = quibex::calendar::runChronoquill(args, env, zone, now);
  std::fwrite(result.output.data(), 1, result.output.size(), stdout);
  std::fflush(stdout);
  return result.exitCode;
}
