#include "auth/browser_auth_session.h"

#include "auth/oauth_support.h"

namespace quibex {

BrowserAuthSession::BrowserAuthSession(BrowserAuthServices services, std::string url,
                                       std::string callbackScheme, std::string redirectUri,
                                       std::optional<std::string> expectedState, Duration timeout,
                                       Completion done)
    : services_(services),
      url_(std::move(url)),
      callbackScheme_(std::move(callbackScheme)),
      redirectUri_(std::move(redirectUri)),
      expectedState_(std::move(expectedState)),
      timeout_(timeout),
      done_(std::move(done)) {}

BrowserAuthSession::~BrowserAuthSession() { timer_.cancel(); }

std::string BrowserAuthSession::timeoutText(Duration timeout) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
  std::string span = seconds % 60 == 0 && seconds >= 60
                         ? std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes")
                         : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  return "Sign-in cancelled: the browser did not come back to Quibex within " + span;
}

void BrowserAuthSession::start() {
  if (started_) return;
  started_ = true;
  auto fail = [this](std::string description) {
    services_.loop.post(weakFactory_.bind([description](BrowserAuthSession& self) {
      self.finish(tl::unexpected(BrowserAuthError{true, description}));
    }));
  };
  if (auto loopback = oauth::loopbackRedirectOf(redirectUri_)) {
    usesLoopback_ = true;
    MainLoop& loop = services_.loop;
    auto weak = weakFactory_.weakRef();
    // The callback URL keeps the redirect URI's own spelling of the origin.
    auto parts = oauth::splitUrl(redirectUri_);
    std::string origin =
        redirectUri_.substr(0, redirectUri_.find_first_of("/?#", parts->scheme->size() + 3));
    auto listener = services_.loopback.listen(
        loopback->address, loopback->port, loopback->path,
        [&loop, weak, origin, state = expectedState_](std::string target) {
          std::string url = origin + target;
          if (!stateMatches(url, state)) return false;
          loop.post([weak, url] {
            if (BrowserAuthSession* self = weak.get()) self->finish(url);
          });
          return true;
        });
    if (!listener) {
      fail("Could not listen for the sign-in redirect on " + redirectUri_ + ": " +
           listener.error());
      return;
    }
    listener_ = std::move(*listener);
  }
  timer_ = services_.loop.postDelayed(timeout_, weakFactory_.bind([](BrowserAuthSession& self) {
    self.finish(tl::unexpected(BrowserAuthError{false, timeoutText(self.timeout_)}));
  }));
  services_.browser.open(
      url_, weakFactory_.bind([](BrowserAuthSession& self, tl::expected<void, std::string> opened) {
        if (opened) return;
        // Answer from the loop, never from inside start().
        self.services_.loop.post(
            self.weakFactory_.bind([error = opened.error()](BrowserAuthSession& s) {
              s.finish(tl::unexpected(BrowserAuthError{
                  true, "Could not open the sign-in page in the browser: " + error}));
            }));
      }));
}

bool BrowserAuthSession::stateMatches(std::string_view url,
                                      const std::optional<std::string>& expected) {
  if (!expected) return true;
  return oauth::firstQueryValue(oauth::queryItems(url), "state") == *expected;
}

bool BrowserAuthSession::offerCallbackUrl(const std::string& url) {
  if (!started_ || finished_ || usesLoopback_) return false;
  auto parts = oauth::splitUrl(url);
  if (!parts || !parts->scheme ||
      oauth::asciiLower(*parts->scheme) != oauth::asciiLower(callbackScheme_))
    return false;
  // The provider comes back to the redirect URI itself; another address of the same scheme
  // (a hub-install link, say) is some other program's business.
  auto redirect = oauth::splitUrl(redirectUri_);
  if (redirect && redirect->scheme &&
      oauth::asciiLower(*redirect->scheme) == oauth::asciiLower(callbackScheme_)) {
    auto path = [](const std::string& p) { return p.empty() ? std::string("/") : p; };
    if (parts->hasAuthority != redirect->hasAuthority ||
        oauth::asciiLower(parts->host) != oauth::asciiLower(redirect->host) ||
        path(parts->path) != path(redirect->path))
      return false;
  }
  if (!stateMatches(url, expectedState_)) return false;
  finish(url);
  return true;
}

void BrowserAuthSession::cancel(const std::string& reason) {
  finish(tl::unexpected(BrowserAuthError{false, reason}));
}

void BrowserAuthSession::finish(BrowserAuthResult result) {
  if (finished_) return;
  finished_ = true;
  timer_.cancel();
  listener_.reset();
  // The completion may destroy this session: nothing here touches it afterwards.
  Completion done = std::move(done_);
  if (done) done(std::move(result));
}

}  // namespace quibex
