#include "platform/linux/x11_support.h"

#include <cstdlib>
#include <mutex>

namespace quibex::x11 {

namespace {

// X errors are delivered on the thread that reads the reply, so a per-thread record is
// enough to tell which request failed. Errors outside a trap are dropped: every request
// whose failure matters is made inside one.
thread_local int tTrapDepth = 0;
thread_local int tFirstError = 0;

int recordError(Display*, XErrorEvent* event) {
  if (tTrapDepth > 0 && tFirstError == 0) tFirstError = event->error_code;
  return 0;
}

void markBroken(Display*, void* data) { static_cast<Connection*>(data)->broken.store(true); }

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(recordError); });
}

}  // namespace

Connection::~Connection() {
  if (display) XCloseDisplay(display);
}

std::string displayNameFor(const std::string& name) {
  if (!name.empty()) return name;
  const char* env = std::getenv("DISPLAY");
  return env ? env : "";
}

std::unique_ptr<Connection> open(const std::string& name) {
  installErrorHandler();
  auto connection = std::make_unique<Connection>();
  connection->display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!connection->display) return nullptr;
  // A lost server ends this connection, never the process.
  XSetIOErrorExitHandler(connection->display, markBroken, connection.get());
  return connection;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), saved_(tFirstError) {
  ++tTrapDepth;
  tFirstError = 0;
}

ErrorTrap::~ErrorTrap() {
  --tTrapDepth;
  tFirstError = saved_;
}

int ErrorTrap::sync() {
  XSync(display_, False);
  return tFirstError;
}

}  // namespace quibex::x11
