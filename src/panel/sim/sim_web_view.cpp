#include "panel/sim/sim_web_view.h"

#include "base/origin.h"

namespace quibex {

void SimPanelWebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                          Completion done) {
  if (closed) {
    if (done) done(std::string("the web view is closed"));
    return;
  }
  page.callAsyncJavaScript(body, arguments, std::move(done));
}

void SimPanelWebView::evaluateJavaScript(const std::string& script, Completion done) {
  if (closed) {
    if (done) done(std::string("the web view is closed"));
    return;
  }
  page.evaluateJavaScript(script, std::move(done));
}

void SimPanelWebView::evaluateJavaScriptWithResult(
    const std::string& script, std::function<void(tl::expected<Json, std::string>)> done) {
  if (closed) {
    if (done) done(tl::unexpected(std::string("the web view is closed")));
    return;
  }
  page.scripts.push_back(script);
  if (done) done(nextResult);
}

void SimPanelWebView::addScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> handler,
                                              const std::string& name) {
  handlers[name] = std::move(handler);
  registrationOrder.push_back(name);
}

void SimPanelWebView::load(const std::string& url, std::chrono::seconds timeout) {
  if (closed) return;
  loads.emplace_back(url, timeout);
}

void SimPanelWebView::loadLocalPage(const std::string& html) {
  if (closed) return;
  localPages.push_back(html);
  shownUrl = "about:blank";
}

bool SimPanelWebView::showsTrustedDocument() const {
  return shownUrl && isDocumentOf(*shownUrl, trustedOrigin);
}

void SimPanelWebView::removeCachedData(std::function<void()> done) {
  pendingCacheClears.push_back(std::move(done));
}

void SimPanelWebView::close() {
  closed = true;
  events_ = nullptr;
}

bool SimPanelWebView::post(const std::string& name, const Json& body) {
  auto it = handlers.find(name);
  if (closed || it == handlers.end()) return false;
  auto handler = it->second;  // a handler may remove itself
  handler->didReceiveScriptMessage({name, body, shared_from_this()});
  return true;
}

void SimPanelWebView::finishLoad() {
  if (!loads.empty()) shownUrl = loads.back().first;
  if (events_) events_->didFinishNavigation(shownUrl);
}

void SimPanelWebView::failProvisional(NavigationError::Failure failure, long long code) {
  NavigationError error;
  error.failure = failure;
  error.domain = "sim";
  error.code = code;
  error.description = "Could not connect";
  if (events_) events_->didFailProvisionalNavigation(error);
}

void SimPanelWebView::terminateContentProcess() {
  if (events_) events_->webContentProcessDidTerminate();
}

}  // namespace quibex
