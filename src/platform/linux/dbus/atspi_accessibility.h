// The accessibility tree of other applications over AT-SPI 2 (its D-Bus protocol, spoken
// with GDBus): hit tests, the "click"/"press" and "show menu" actions, and text insertion
// into editable text. AtspiBus finds and keeps the connection to the accessibility bus;
// it is thread-safe. AtspiAccessibility is used by the desktop worker only.
// `atspiTrusted` is the host's accessibility "trusted" answer: the bus answers a real call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/computer_desktop.h"
#include "platform/text_insertion.h"

typedef struct _GDBusConnection GDBusConnection;

namespace quibex {

class AtspiBus {
 public:
  /// Asks the session bus at `sessionBusAddress` (empty: the environment's) where the
  /// accessibility bus is.
  explicit AtspiBus(std::string sessionBusAddress);
  ~AtspiBus();
  AtspiBus(const AtspiBus&) = delete;
  AtspiBus& operator=(const AtspiBus&) = delete;

  /// A new reference to the connection (connecting first if needed), or nullptr with the
  /// reason in `why`.
  GDBusConnection* connection(std::string* why = nullptr);
  /// Forgets a connection that failed, so the next call connects again.
  void reset(GDBusConnection* failed);
  /// True when the registry answers a call right now.
  bool answers();

 private:
  std::string sessionBusAddress_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

/// "Trusted" for computer use: the accessibility bus answered within the last few seconds
/// (a failed probe is retried after a second). Main loop only.
std::function<bool()> atspiTrustProbe(std::shared_ptr<AtspiBus> bus);

/// The window on top at a point: its process and, when its toolkit reports positions
/// relative to the window rather than the screen (native Wayland clients), where the
/// window's content starts on the screen.
struct AccessibleWindowAt {
  pid_t pid = 0;
  std::optional<ScreenPoint> origin;
};

class AtspiAccessibility final : public DesktopAccessibility {
 public:
  /// `pidAtPoint` names the process whose window is on top at a point, if known.
  AtspiAccessibility(std::shared_ptr<AtspiBus> bus,
                     std::function<std::optional<pid_t>(ScreenPoint)> pidAtPoint);
  /// `windowAt` names the window on top at a point, if known.
  AtspiAccessibility(std::shared_ptr<AtspiBus> bus,
                     std::function<std::optional<AccessibleWindowAt>(ScreenPoint)> windowAt);

  tl::expected<std::optional<AccessibleElement>, std::string> elementAtPoint(
      ScreenPoint point) override;
  tl::expected<bool, std::string> performAction(const AccessibleElement& element,
                                                AccessibleAction action) override;
  bool canInsertText(const AccessibleElement& element) override;
  tl::expected<bool, std::string> insertText(const AccessibleElement& element,
                                             std::string_view text) override;
  /// The element with the keyboard focus in the active window, found by walking that
  /// window's tree (the focus is not announced to a program that did not listen before).
  std::optional<AccessibleElement> focusedElement();

 private:
  std::shared_ptr<AtspiBus> bus_;
  std::function<std::optional<AccessibleWindowAt>(ScreenPoint)> windowAt_;
};

/// Dictated text into the focused field through the accessibility bus: insertion at the
/// caret where the field offers editable text. Called on the main loop; the calls run on a
/// thread of its own (one insertion at a time) and the answer comes back through `post`.
class AtspiTextInsertion final : public FocusedTextInsertion {
 public:
  /// `post` runs a task on the main loop.
  AtspiTextInsertion(std::shared_ptr<AtspiBus> bus,
                     std::function<void(std::function<void()>)> post);
  ~AtspiTextInsertion() override;
  void insert(const std::string& text, Done done) override;

 private:
  std::shared_ptr<AtspiBus> bus_;
  std::function<void(std::function<void()>)> post_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::thread worker_;
};

}  // namespace quibex
