// `quibex events decode`: reads a sidecar's output on standard input and runs it through
// the host's own stream handling. Each decoded event is printed on standard output as one
// compact JSON line (its case name, then its payload fields); each line the host would
// write to the relay log is printed on standard error as it stands. A last line without
// a line feed is dropped, as the host drops it when the sidecar exits.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "base/environment.h"
#include "base/logger.h"
#include "commands.h"
#include "platform/linux/glib_main_loop.h"
#include "sidecar/sidecar_output.h"

namespace quibex {

namespace {

void writeLine(FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
}

// Relay-log lines go to standard error unchanged; nothing else is printed.
class StderrRelayLogger : public Logger {
 public:
  void system(std::string_view) override {}
  void app(std::string_view) override {}
  void relay(std::string_view line) override { writeLine(stderr, line); }
};

struct DecodeOptions {
  bool fromStderr = false;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> httpsPort;
};

int runDecode(const DecodeOptions& options) {
  ConfiguredPorts ports = ConfiguredPorts::fromEnvironment(processEnvironment());
  if (options.port) ports.port = *options.port;
  if (options.httpsPort) ports.httpsPort = *options.httpsPort;

  GlibMainLoop loop;
  StderrRelayLogger logger;
  SidecarOutput output(loop, logger, ports, [](ServerEvent event) {
    writeLine(stdout,
              describeEvent(event).dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
  });

  // The pipe reader: chunks are handed over on this thread, as the host's readers do.
  std::atomic<int> readError{0};
  std::thread reader([&] {
    std::string chunk(64 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) readError = errno;
      if (n <= 0) break;
      std::string_view bytes(chunk.data(), static_cast<size_t>(n));
      if (options.fromStderr) {
        output.handleServerError(bytes);
      } else {
        output.handleServerOutput(bytes);
      }
    }
    loop.quit();
  });
  loop.run();
  reader.join();
  std::fflush(stdout);
  std::fflush(stderr);
  if (readError) {
    std::fprintf(stderr, "quibex events decode: reading standard input failed: %s\n",
                 std::strerror(readError));
    return 1;
  }
  return 0;
}

}  // namespace

void registerEventsCommand(CLI::App& app) {
  auto* events = app.add_subcommand("events", "Inspect the sidecar's event stream");
  events->require_subcommand(1);
  auto options = std::make_shared<DecodeOptions>();
  auto* decode = events->add_subcommand(
      "decode",
      "Read sidecar output on stdin; print each event as one JSON line on stdout and each "
      "relay-log line on stderr");
  decode->add_flag("--stderr", options->fromStderr,
                   "Treat the input as the sidecar's standard error (relay log only)");
  decode->add_option("--port", options->port,
                     "Port a READY event without one falls back to (default: "
                     "QUIBEX_RELAY_PORT or 3847)");
  decode->add_option("--https-port", options->httpsPort,
                     "HTTPS port a READY event without one falls back to (default: "
                     "QUIBEX_RELAY_HTTPS_PORT or 3848)");
  decode->callback([options] {
    if (int code = runDecode(*options); code != 0) throw CLI::RuntimeError(code);
  });
}

}  // namespace quibex
