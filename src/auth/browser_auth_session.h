// The browser leg of a sign-in: opens the provider's page in the user's browser and waits
// for the redirect, caught either by a loopback listener (an http://127.0.0.1:PORT redirect
// URI) or by the program's URL handler (a custom scheme, handed in through
// offerCallbackUrl). Only the redirect this sign-in waits for ends it: the redirect URI's
// own address, and, when the sign-in sent a state, that state; anything else (a forged
// redirect, a stale one, another link of the same scheme) is refused and the wait goes
// on. A sign-in the user abandons ends after a time-out. Owned by the
// channel that started it; main loop only; the completion runs once, on the main loop,
// never from inside start(), and never after the session was destroyed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/main_loop.h"
#include "base/weak_guard.h"
#include "platform/web_auth.h"

namespace quibex {

struct BrowserAuthError {
  /// True when the browser could not be opened or the redirect cannot be caught; false
  /// when the session ran and ended without a callback (time-out, cancellation).
  bool startFailed = false;
  std::string description;
};

using BrowserAuthResult = tl::expected<std::string, BrowserAuthError>;

struct BrowserAuthServices {
  MainLoop& loop;
  SystemBrowser& browser;
  LoopbackRedirectServer& loopback;
};

class BrowserAuthSession {
 public:
  using Completion = std::function<void(BrowserAuthResult)>;

  /// `callbackScheme` is what a custom-scheme redirect must use (compared without case);
  /// a loopback `redirectUri` is caught by a listener instead. `expectedState`, when set,
  /// is the `state` the redirect must carry.
  BrowserAuthSession(BrowserAuthServices services, std::string url, std::string callbackScheme,
                     std::string redirectUri, std::optional<std::string> expectedState,
                     Duration timeout, Completion done);
  ~BrowserAuthSession();
  BrowserAuthSession(const BrowserAuthSession&) = delete;
  BrowserAuthSession& operator=(const BrowserAuthSession&) = delete;

  /// Starts listening (for a loopback redirect), the time-out and the browser. Failures
  /// reach the completion with startFailed set.
  void start();
  /// Takes a URL from the program's URL handler when it is the redirect this session waits
  /// for (scheme, address and state); true when taken (the session then completes with it).
  bool offerCallbackUrl(const std::string& url);
  /// Ends the session now with `reason` as its failure.
  void cancel(const std::string& reason);
  bool isFinished() const { return finished_; }

  /// The text a timed-out session ends with.
  static std::string timeoutText(Duration timeout);

 private:
  void finish(BrowserAuthResult result);
  /// True when `url` carries the expected state (or none is expected). Safe on any thread.
  static bool stateMatches(std::string_view url, const std::optional<std::string>& expected);

  BrowserAuthServices services_;
  std::string url_;
  std::string callbackScheme_;
  std::string redirectUri_;
  std::optional<std::string> expectedState_;
  Duration timeout_;
  Completion done_;
  bool started_ = false;
  bool finished_ = false;
  bool usesLoopback_ = false;
  std::unique_ptr<LoopbackRedirectListener> listener_;
  TimerHandle timer_;
  WeakFactory<BrowserAuthSession> weakFactory_{this};  // last member
};

}  // namespace quibex
