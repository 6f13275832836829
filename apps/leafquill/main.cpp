// leafquill: the notes tool the sidecar runs. `leafquill <command> [json-args]` prints one
// JSON line on standard output and exits 0 on success, 1 on failure. The composition root:
// it builds the store from the environment and runs scripts in process.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/environment.h"
#include "notes/date_text.h"
#include "notes/leafquill.h"
#include "notes/note_store.h"
#include "notes/results.h"
#include "notes/script_host.h"

int main(int argc, char** argv) {
  using namespace quibex;
  using namespace quibex::notes;

  const EnvLookup env = processEnvironment();
  RunResult result;
  auto defaultAccount = NoteStore::defaultAccountFromEnvironment(env);
  if (!defaultAccount) {
    result = RunResult{outputJSON(errorJson(defaultAccount.error())), 1};
  } else {
    NoteStore store(NoteStore::rootFromEnvironment(env), *defaultAccount,
                    [] { return std::chrono::system_clock::now(); });
    ScriptHost host(store, longLocalDate);
    Leafquill tool{[&](const std::string& source) { return host.run(source); }, *defaultAccount};
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    result = runCommandLine(tool, args);
  }
  std::fwrite(result.output.data(), 1, result.output.size(), stdout);
  std::fflush(stdout);
  return result.exitStatus;
}
