// A private desktop for one test: Xvfb on a free display, openbox, a session bus of its own
// (the accessibility bus and registry start on demand inside it) and, on request, the GTK
// test window. Everything is stopped when the session is destroyed. Lines the test window
// prints are kept for the test to wait on. The Wayland kind starts no server: it uses the
// compositor the test runs in (tests/desktop/desktop-session.sh --wayland), and programs it
// starts are native Wayland clients.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/linux/processes/process_linux.h"

typedef struct _XDisplay Display;

namespace quibex::desktop {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centreX() const { return x + width / 2; }
  int centreY() const { return y + height / 2; }
};

enum class DesktopKind { x11, wayland };

class DesktopSession {
 public:
  explicit DesktopSession(DesktopKind kind = DesktopKind::x11);
  ~DesktopSession();

  /// Empty when the session could not be started (the reason is in `failure`).
  bool ok() const { return failure.empty(); }
  std::string failure;

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  /// The environment a program on this desktop gets.
  Environment environment() const;
  const std::filesystem::path& root() const { return root_; }

  /// Starts another program on this desktop, stopped with the session; nullptr on failure.
  std::shared_ptr<ChildProcess> startProgram(const std::string& program,
                                             std::vector<std::string> args);
  /// The GTK test window's process, once started.
  const std::shared_ptr<ChildProcess>& testApp() const { return app_; }

  /// Starts the GTK test window and waits for its layout; false on failure.
  bool startTestApp();
  Rect part(const std::string& name) const;
  /// Waits until the app printed a JSON line for which `match` holds; returns it.
  std::optional<Json> waitForLine(const std::function<bool(const Json&)>& match,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<Json> waitForEvent(const std::string& event,
                                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Every line so far, for failure messages.
  std::string allLines();
  /// Forgets the lines read so far.
  void clearLines();

  /// The test's own display connection (opened on first use).
  Display* x();
  /// Where the core pointer is.
  std::pair<int, int> pointer();
  /// Moves the core pointer through XTest (before a test's actions).
  void warpPointer(int x, int y);

 private:
  std::shared_ptr<ChildProcess> launch(const std::string& program, std::vector<std::string> args,
                                       Environment env, std::function<void(std::string_view)> out);
  void stop(std::shared_ptr<ChildProcess>& child);

  std::filesystem::path root_;
  std::string display_;
  std::string busAddress_;
  LinuxProcessLauncher launcher_;
  DesktopKind kind_;
  std::shared_ptr<ChildProcess> xvfb_, openbox_, bus_, app_;
  std::vector<std::shared_ptr<ChildProcess>> programs_;
  std::mutex mutex_;
  std::string appOutput_;
  std::string busOutput_;
  std::vector<Json> lines_;
  std::size_t consumed_ = 0;
  std::optional<Json> layout_;
  Display* x_ = nullptr;
};

/// Polls `done` every 20 ms until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quibex::desktop
