#include "desktop_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace quibex::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

namespace {

std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

bool windowManagerRuns(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                                  &format, &n, &after, &data) == Success &&
               n == 1;
  if (data) XFree(data);
  return found;
}

}  // namespace

DesktopSession::DesktopSession(DesktopKind kind) : kind_(kind) {
  char tmpl[] = "/tmp/quibex-cu-desktop-XXXXXX";
  root_ = mkdtemp(tmpl);
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "runtime");
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  if (kind_ == DesktopKind::wayland) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland)
      failure = "no Wayland session: run inside tests/desktop/desktop-session.sh --wayland";
    else
      display_ = wayland;
    return;
  }

  // A free display: Xvfb refuses one that is taken, so try numbers until one starts.
  std::mt19937 random(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 20 && !x_; ++attempt) {
    int number = 200 + static_cast<int>(random() % 700);
    if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) continue;
    display_ = ":" + std::to_string(number);
    xvfb_ = launch(findProgram("Xvfb"),
                   {display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
                   launcher_.inheritedEnvironment(), nullptr);
    if (!xvfb_) continue;
    waitUntil(
        [&] {
          if (!xvfb_->isRunning()) return true;
          x_ = XOpenDisplay(display_.c_str());
          return x_ != nullptr;
        },
        10s);
    if (!x_) stop(xvfb_);
  }
  if (!x_) {
    failure = "Xvfb did not start";
    return;
  }

  Environment env = environment();
  openbox_ = launch(findProgram("openbox"), {"--sm-disable"}, env, nullptr);
  if (!openbox_ || !waitUntil([&] { return windowManagerRuns(x_); }, 10s)) {
    failure = "openbox did not start";
    return;
  }

  // The bus prints its address first; services it starts later share its output.
  bus_ = launch(findProgram("dbus-daemon"),
                {"--session", "--nofork", "--print-address=1",
                 "--address=unix:tmpdir=" + (root_ / "runtime").string()},
                env, [this](std::string_view chunk) {
                  std::lock_guard lock(mutex_);
                  busOutput_.append(chunk);
                });
  if (!bus_ || !waitUntil(
                   [&] {
                     std::lock_guard lock(mutex_);
                     return busOutput_.find('\n') != std::string::npos;
                   },
                   10s)) {
    failure = "dbus-daemon did not start";
    return;
  }
  std::lock_guard lock(mutex_);
  busAddress_ = busOutput_.substr(0, busOutput_.find('\n'));
}

DesktopSession::~DesktopSession() {
  stop(app_);
  for (auto& program : programs_) stop(program);
  if (x_) XCloseDisplay(x_);
  stop(bus_);
  stop(openbox_);
  stop(xvfb_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

Environment DesktopSession::environment() const {
  Environment env = launcher_.inheritedEnvironment();
  if (kind_ == DesktopKind::wayland) {
    // The compositor's socket, runtime folder and session bus come from the session.
    env["HOME"] = (root_ / "home").string();
    env["XDG_CONFIG_HOME"] = (root_ / "home/.config").string();
    env["XDG_CACHE_HOME"] = (root_ / "home/.cache").string();
    env["GDK_BACKEND"] = "wayland";
    env["LANG"] = "C.UTF-8";
    env["LC_ALL"] = "C.UTF-8";
    return env;
  }
  env["DISPLAY"] = display_;
  env["HOME"] = (root_ / "home").string();
  env["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  env["XDG_CONFIG_HOME"] = (root_ / "home/.config").string();
  env["XDG_CACHE_HOME"] = (root_ / "home/.cache").string();
  env["XDG_DATA_HOME"] = (root_ / "home/.local/share").string();
  env.erase("WAYLAND_DISPLAY");
  env["GDK_BACKEND"] = "x11";
  if (!busAddress_.empty())
    env["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
  else
    env.erase("DBUS_SESSION_BUS_ADDRESS");
  env.erase("AT_SPI_BUS_ADDRESS");
  env.erase("NO_AT_BRIDGE");
  return env;
}

std::shared_ptr<ChildProcess> DesktopSession::launch(const std::string& program,
                                                     std::vector<std::string> args, Environment env,
                                                     std::function<void(std::string_view)> out) {
  LaunchOptions o;
  o.executable = program;
  o.arguments = std::move(args);
  o.environment = std::move(env);
  o.onStdout = std::move(out);
  auto child = launcher_.launch(std::move(o));
  if (!child) return nullptr;
  return *child;
}

void DesktopSession::stop(std::shared_ptr<ChildProcess>& child) {
  if (!child) return;
  if (child->isRunning()) {
    child->sendSignal(ProcessSignal::terminate);
    if (!waitUntil([&] { return !child->isRunning(); }, 3s)) {
      child->sendSignal(ProcessSignal::kill);
      waitUntil([&] { return !child->isRunning(); }, 3s);
    }
  }
  child.reset();
}

std::shared_ptr<ChildProcess> DesktopSession::startProgram(const std::string& program,
                                                           std::vector<std::string> args) {
  auto child = launch(findProgram(program), std::move(args), environment(), nullptr);
  if (child) programs_.push_back(child);
  return child;
}

bool DesktopSession::startTestApp() {
  app_ = launch(QUIBEX_GTK_TEST_APP, {}, environment(), [this](std::string_view chunk) {
    std::lock_guard lock(mutex_);
    appOutput_.append(chunk);
    std::size_t end;
    while ((end = appOutput_.find('\n')) != std::string::npos) {
      auto parsed = parseJson(std::string_view(appOutput_).substr(0, end));
      if (parsed) {
        if (parsed->contains("ready")) layout_ = *parsed;
        lines_.push_back(std::move(*parsed));
      }
      appOutput_.erase(0, end + 1);
    }
  });
  if (!app_) return false;
  return waitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        return layout_.has_value();
      },
      20s);
}

Rect DesktopSession::part(const std::string& name) const {
  Rect r;
  if (!layout_ || !layout_->contains(name)) return r;
  const Json& a = (*layout_)[name];
  return {a[0].get<int>(), a[1].get<int>(), a[2].get<int>(), a[3].get<int>()};
}

std::optional<Json> DesktopSession::waitForLine(const std::function<bool(const Json&)>& match,
                                                std::chrono::milliseconds limit) {
  std::optional<Json> found;
  waitUntil(
      [&] {
        std::lock_guard lock(mutex_);
        for (; consumed_ < lines_.size(); ++consumed_) {
          if (match(lines_[consumed_])) {
            found = lines_[consumed_++];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::optional<Json> DesktopSession::waitForEvent(const std::string& event,
                                                 std::chrono::milliseconds limit) {
  return waitForLine([&](const Json& j) { return j.value("event", "") == event; }, limit);
}

std::string DesktopSession::allLines() {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const auto& line : lines_) out += dumpCompact(line) + "\n";
  return out;
}

void DesktopSession::clearLines() {
  std::lock_guard lock(mutex_);
  consumed_ = lines_.size();
}

Display* DesktopSession::x() { return x_; }

std::pair<int, int> DesktopSession::pointer() {
  Window root, child;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

void DesktopSession::warpPointer(int x, int y) {
  XTestFakeMotionEvent(x_, -1, x, y, CurrentTime);
  XSync(x_, False);
}

}  // namespace quibex::desktop
