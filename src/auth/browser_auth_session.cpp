#include "auth/browser_auth_session.h"

#include "auth/oauth_support.h"

namespace quibex {

BrowserAuthSession::BrowserAuthSession(BrowserAuthServices services, std::string url,
                                       std::string callbackScheme, std::string redirectUri,
                                       Duration timeout, Completion done)
    : services_(services),
      url_(std::move(url)),
      callbackScheme_(std::move(callbackScheme)),
      redirectUri_(std::move(redirectUri)),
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
    auto listener = services_.loopback.listen(loopback->address, loopback->port, loopback->path,
                                              [&loop, weak, origin](std::string target) {
                                                loop.post([weak, url = origin + target] {
                                                  if (BrowserAuthSession* self = weak.get())
                                                    self->finish(url);
                                                });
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

bool BrowserAuthSession::offerCallbackUrl(const std::string& url) {
  if (!started_ || finished_ || usesLoopback_) return false;
  auto parts = oauth::splitUrl(url);
  if (!parts || !parts->scheme ||
      oauth::asciiLower(*parts->scheme) != oauth::asciiLower(callbackScheme_))
    return false;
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
