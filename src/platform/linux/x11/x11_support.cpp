#include "platform/linux/x11/x11_support.h"

#include <X11/extensions/XInput2.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace quibex::x11 {

namespace {

// X errors are delivered on the thread that reads the reply, so a per-thread record is
// enough to tell which request failed. Errors on our own connections outside a trap are
// dropped: every request whose failure matters is made inside one. Xlib has a single
// process-wide handler, and GTK installs its own for its display first, so errors on any
// connection we did not open go on to the handler that was there before ours.
thread_local int tTrapDepth = 0;
thread_local int tFirstError = 0;

std::mutex gDisplaysMutex;
std::vector<Display*> gOwnDisplays;
XErrorHandler gPreviousHandler = nullptr;

bool isOwnDisplay(Display* display) {
  std::lock_guard lock(gDisplaysMutex);
  return std::find(gOwnDisplays.begin(), gOwnDisplays.end(), display) != gOwnDisplays.end();
}

int recordError(Display* display, XErrorEvent* event) {
  if (!isOwnDisplay(display)) return gPreviousHandler ? gPreviousHandler(display, event) : 0;
  if (tTrapDepth > 0 && tFirstError == 0) tFirstError = event->error_code;
  return 0;
}

void markBroken(Display*, void* data) { static_cast<Connection*>(data)->broken.store(true); }

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Other connections keep the behaviour they had before ours was installed.
    gPreviousHandler = XSetErrorHandler(recordError);
  });
}

}  // namespace

Connection::~Connection() {
  if (!display) return;
  {
    std::lock_guard lock(gDisplaysMutex);
    std::erase(gOwnDisplays, display);
  }
  XCloseDisplay(display);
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
  {
    std::lock_guard lock(gDisplaysMutex);
    gOwnDisplays.push_back(connection->display);
  }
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

std::set<int> agentInputDevices(Display* display) {
  std::set<int> out;
  int pointer = 0;
  if (!XIGetClientPointer(display, None, &pointer)) pointer = 2;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int keyboard = -1;
  for (int i = 0; i < count; ++i)
    if (devices[i].deviceid == pointer) keyboard = devices[i].attachment;
  Atom xtest = XInternAtom(display, "XTEST Device", True);
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& d = devices[i];
    if (d.use != XISlavePointer && d.use != XISlaveKeyboard) continue;
    if (d.attachment != pointer && d.attachment != keyboard) continue;
    bool isXTest = false;
    if (xtest != None) {
      Atom type;
      int format;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XIGetProperty(display, d.deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format,
                        &items, &after, &data) == Success &&
          data) {
        isXTest = items > 0 && data[0] != 0;
        XFree(data);
      }
    }
    if (isXTest) out.insert(d.deviceid);
  }
  if (devices) XIFreeDeviceInfo(devices);
  return out;
}

}  // namespace quibex::x11
