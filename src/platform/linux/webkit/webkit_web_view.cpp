#include "platform/linux/webkit/webkit_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

#include "platform/linux/webkit/webkit_bridge_config.h"

#include "base/js_escape.h"
#include "platform/editing_keys.h"
#include "platform/linux/gtk/gtk_panel_window.h"

namespace quibex {

namespace {

bool isIdentifier(const std::string& s) {
  if (s.empty() || s.starts_with("__quibex")) return false;
  auto head = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
  };
  if (!head(s[0])) return false;
  for (char c : s)
    if (!head(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

Json jsonOf(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) {
    // The value cannot be written as JSON (too deep, cyclic); the exception stays behind.
    jsc_context_clear_exception(jsc_value_get_context(value));
    return nullptr;
  }
  auto parsed = parseJson(text);
  g_free(text);
  return parsed ? std::move(*parsed) : Json(nullptr);
}

NavigationType navigationTypeOf(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationType::formResubmitted;
    default:
      return NavigationType::other;
  }
}

NavigationAction actionOf(WebKitNavigationAction* action, bool hasTargetFrame) {
  NavigationAction a;
  a.hasTargetFrame = hasTargetFrame;
  if (!action) return a;
  a.type = navigationTypeOf(webkit_navigation_action_get_navigation_type(action));
  a.isRedirect = webkit_navigation_action_is_redirect(action);
  if (WebKitURIRequest* request = webkit_navigation_action_get_request(action)) {
    if (const char* uri = webkit_uri_request_get_uri(request)) a.url = uri;
    if (const char* method = webkit_uri_request_get_http_method(request)) a.method = method;
  }
  return a;
}

// WebKitGTK's load errors in the terms of the retry rule: the four network conditions that
// mean "the server is not there yet".
NavigationError navigationErrorOf(const GError* e, const char* uri, bool timedOutHere) {
  NavigationError out;
  out.domain = g_quark_to_string(e->domain);
  out.code = e->code;
  out.description = e->message ? e->message : "";
  out.userInfo = std::string("{uri: ") + (uri ? uri : "?") + "}";
  using F = NavigationError::Failure;
  if (timedOutHere) {
    out.failure = F::timedOut;
    out.description = "The request timed out. (" + out.description + ")";
    return out;
  }
  if (e->domain == G_IO_ERROR) {
    switch (e->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        out.failure = F::cannotConnectToHost;
        break;
      case G_IO_ERROR_TIMED_OUT:
        out.failure = F::timedOut;
        break;
      case G_IO_ERROR_HOST_NOT_FOUND:
        out.failure = F::cannotFindHost;
        break;
      case G_IO_ERROR_CONNECTION_CLOSED:
      case G_IO_ERROR_PARTIAL_INPUT:
      case G_IO_ERROR_NOT_CONNECTED:
        out.failure = F::networkConnectionLost;
        break;
      default:
        break;
    }
  } else if (e->domain == G_RESOLVER_ERROR) {
    out.failure = F::cannotFindHost;
  }
  return out;
}

}  // namespace

std::optional<std::string> asyncCallBody(const std::string& body, const Json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  std::string names, values;
  for (const auto& [key, value] : arguments.items()) {
    if (!isIdentifier(key)) return std::nullopt;
    names += (names.empty() ? "" : ", ") + key;
    values += ", __quibexValues[\"" + key + "\"]";
  }
  return "if (window.__quibexDocumentToken !== __quibexDocument) return \"" +
         std::string(webkit_bridge::kDocumentReplaced) +
         "\";\n"
         "const __quibexValues = JSON.parse(__quibexArguments);\n"
         "return await (async function (" +
         names + ") {\n" + body + "\n}).call(window" + values + ");";
}

std::string documentGuardedScript(const std::string& token, const std::string& script) {
  return "if (window.__quibexDocumentToken === '" + escapeForJS(token) + "') {\n" + script +
         "\n} else { '" + std::string(webkit_bridge::kDocumentReplaced) + "'; }";
}

// The bridge's settings for the web processes of one web context; the factory hands them
// to each new process, the view sends changes to the process it has.
struct WebKitBridgeConfig {
  std::string trustedOrigin;
  std::vector<std::string> channels;
  std::vector<std::string> scripts;
};

namespace {

GVariant* configVariant(const WebKitBridgeConfig& c) {
  GVariantBuilder channels, scripts;
  g_variant_builder_init(&channels, G_VARIANT_TYPE("as"));
  for (const auto& name : c.channels) g_variant_builder_add(&channels, "s", name.c_str());
  g_variant_builder_init(&scripts, G_VARIANT_TYPE("as"));
  for (const auto& script : c.scripts) g_variant_builder_add(&scripts, "s", script.c_str());
  return g_variant_new("(sasas)", c.trustedOrigin.c_str(), &channels, &scripts);
}

// The page side of one document: answers given through it reach that document or nobody.
class DocumentWebView final : public BridgeWebView {
 public:
  DocumentWebView(std::weak_ptr<WebKitPanelWebView> view, std::string token)
      : view_(std::move(view)), token_(std::move(token)) {}
  const std::string& token() const { return token_; }
  void callAsyncJavaScript(const std::string& body, const Json& arguments,
                           Completion done) override {
    if (auto view = view_.lock())
      view->callInDocument(token_, body, arguments, std::move(done));
    else if (done)
      done(std::string("the web view is closed"));
  }
  void evaluateJavaScript(const std::string& script, Completion done) override {
    if (auto view = view_.lock())
      view->evaluateInDocument(token_, script,
                               [done = std::move(done)](tl::expected<Json, std::string> r) {
                                 if (done)
                                   done(r ? std::nullopt : std::optional<std::string>(r.error()));
                               });
    else if (done)
      done(std::string("the web view is closed"));
  }

 private:
  std::weak_ptr<WebKitPanelWebView> view_;
  std::string token_;
};

}  // namespace

struct WebKitPanelWebView::Impl {
  Logger& logger;
  WebViewEvents* events;
  WebKitWebView* view;
  std::shared_ptr<WebKitBridgeConfig> config;
  std::weak_ptr<WebKitPanelWebView> self;
  std::map<std::string, std::shared_ptr<BridgeMessageHandler>> channels;
  std::optional<std::string> committed;
  /// The token of the trusted document the main frame shows now; empty when none.
  std::string documentToken;
  /// The page sides of the last few trusted documents. Channels hold them weakly while a
  /// call is under way, so they are kept here; an answer to one that has been replaced
  /// is refused in the page and logged.
  std::deque<std::shared_ptr<DocumentWebView>> documents;
  /// The addresses of the last loads the host started itself (a blank page may commit
  /// after the interface's load has begun).
  std::deque<std::string> hostLoads;

  bool isHostLoad(const std::optional<std::string>& url) const {
    return url && std::find(hostLoads.begin(), hostLoads.end(), *url) != hostLoads.end();
  }
  void rememberHostLoad(std::string url) {
    hostLoads.push_back(std::move(url));
    if (hostLoads.size() > 3) hostLoads.pop_front();
  }
  /// Reloads in a row because the web process had old settings.
  int heals = 0;
  bool loadFailed = false;
  bool timedOut = false;
  guint timeout = 0;
  bool closed = false;

  Impl(Logger& l, WebViewEvents& e, WebKitWebView* v, std::shared_ptr<WebKitBridgeConfig> c)
      : logger(l), events(&e), view(v), config(std::move(c)) {}

  void stopTimeout() {
    if (timeout) g_source_remove(timeout);
    timeout = 0;
  }

  /// Hands the bridge's settings to the page's web process; they apply from its next
  /// document on.
  void pushConfig() {
    if (closed) return;
    webkit_web_view_send_message_to_page(
        view, webkit_user_message_new(webkit_bridge::kConfigMessage, configVariant(*config)),
        nullptr, nullptr, nullptr);
  }

  static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    const char* name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (g_strcmp0(name, webkit_bridge::kDocumentMessage) == 0 && params &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(bss)"))) {
      gboolean trusted = FALSE;
      const char* token = nullptr;
      const char* uri = nullptr;
      g_variant_get(params, "(b&s&s)", &trusted, &token, &uri);
      // The web process decided with the origin it knew; the host checks again with the
      // origin it knows now.
      bool ours = isDocumentOf(uri, d->config->trustedOrigin);
      if (trusted && ours) {
        d->documentToken = token;
        d->heals = 0;
      } else {
        d->documentToken.clear();
        if (ours && !trusted && d->heals < 3) {
          // The web process judged with settings older than the host's (they had not
          // reached it yet): send them again and show the page once more.
          ++d->heals;
          d->logger.system(
              "[SidepanelWindow] The page's web process did not know the "
              "interface yet; reloading it");
          d->pushConfig();
          webkit_web_view_reload(d->view);
        }
      }
      return TRUE;
    }
    if (g_strcmp0(name, webkit_bridge::kPostMessage) == 0 && params &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
      const char* token = nullptr;
      const char* channel = nullptr;
      const char* json = nullptr;
      g_variant_get(params, "(&s&s&s)", &token, &channel, &json);
      d->deliver(token, channel, json);
      return TRUE;
    }
    return FALSE;
  }

  std::shared_ptr<DocumentWebView> documentView(const std::string& token) {
    for (const auto& d : documents)
      if (d->token() == token) return d;
    documents.push_back(std::make_shared<DocumentWebView>(self, token));
    constexpr std::size_t kKept = 8;
    if (documents.size() > kKept) documents.pop_front();
    return documents.back();
  }

  void deliver(const std::string& token, const std::string& channel, const char* json) {
    auto owner = self.lock();
    if (!owner || closed) return;
    if (token.empty() || token != documentToken) {
      logger.system("[SidepanelWindow] Dropped a message on " + channel +
                    " from a document that is no longer shown");
      return;
    }
    auto it = channels.find(channel);
    if (it == channels.end()) return;
    auto handler = it->second;  // the handler may remove its own channel
    auto parsed = parseJson(json);
    handler->didReceiveScriptMessage(
        {channel, parsed ? std::move(*parsed) : Json(nullptr), documentView(token)});
  }

  static void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    std::optional<std::string> url = uri ? std::optional<std::string>(uri) : std::nullopt;
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        d->loadFailed = false;
        if (d->events) d->events->didStartProvisionalNavigation(url);
        break;
      case WEBKIT_LOAD_COMMITTED:
        d->stopTimeout();
        d->committed = url;
        if (url && !isDocumentOf(*url, d->config->trustedOrigin) && !d->isHostLoad(url) &&
            d->events)
          d->events->didCommitUntrustedDocument(*url);
        break;
      case WEBKIT_LOAD_FINISHED:
        d->stopTimeout();
        if (!d->loadFailed && d->events) d->events->didFinishNavigation(url);
        break;
      default:
        break;
    }
  }

  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error,
                               gpointer data) {
    auto* d = static_cast<Impl*>(data);
    d->loadFailed = true;
    d->stopTimeout();
    bool timedOut = d->timedOut;
    d->timedOut = false;
    NavigationError e = navigationErrorOf(error, uri, timedOut);
    if (d->events) {
      if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED)
        d->events->didFailProvisionalNavigation(e);
      else
        d->events->didFailNavigation(e);
    }
    return TRUE;  // no error page: the panel retries or stays as it is
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if (!d->events) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // Only here does WebKit say whether a load is the main frame's own document; the
      // address is the one the response came from, after any redirect.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      std::string address = uri ? uri : "";
      if (d->events->allowMainFrameDocument(address, d->isHostLoad(address))) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* native =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    NavigationAction action = actionOf(native, true);
    action.hostInitiated = action.type == NavigationType::other && d->isHostLoad(action.url) &&
                           !webkit_navigation_action_is_user_gesture(native);
    if (d->events->allowNavigation(action))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if (d->events) d->events->createWebView(actionOf(action, false));
    return nullptr;  // never a second web view
  }

  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if ((WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) ||
         WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) &&
        d->events) {
      // WebKit does not say which frame asks. A frame of another origin can ask only when
      // the trusted page lets it (its allow attribute), so the asker is taken to be the
      // document the main frame shows, when that is the trusted one.
      std::string origin =
          d->documentToken.empty() ? d->committed.value_or("") : d->config->trustedOrigin;
      if (d->events->allowMediaCapture(origin)) {
        webkit_permission_request_allow(request);
        return TRUE;
      }
    }
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    if (!d->events) return FALSE;
    g_object_ref(request);
    FileInputRequest input;
    input.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    d->events->runOpenPanel(input, [request](std::optional<std::vector<std::string>> paths) {
      if (paths && !paths->empty()) {
        std::vector<const char*> list;
        for (const auto& p : *paths) list.push_back(p.c_str());
        list.push_back(nullptr);
        webkit_file_chooser_request_select_files(request, list.data());
      } else {
        webkit_file_chooser_request_cancel(request);
      }
      g_object_unref(request);
    });
    return TRUE;
  }

  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* d = static_cast<Impl*>(data);
    d->committed.reset();
    d->documentToken.clear();
    if (d->events) d->events->webContentProcessDidTerminate();
  }

  static gboolean onKeyPress(WebKitWebView* view, GdkEventKey* e, gpointer) {
    bool control = e->state & GDK_CONTROL_MASK;
    bool shift = e->state & GDK_SHIFT_MASK;
    auto command =
        editingCommandFor(control, shift, gdk_keyval_to_unicode(gdk_keyval_to_lower(e->keyval)));
    if (!command) return FALSE;
    const char* name = nullptr;
    switch (*command) {
      case EditingCommand::copy:
        name = WEBKIT_EDITING_COMMAND_COPY;
        break;
      case EditingCommand::paste:
        name = WEBKIT_EDITING_COMMAND_PASTE;
        break;
      case EditingCommand::cut:
        name = WEBKIT_EDITING_COMMAND_CUT;
        break;
      case EditingCommand::selectAll:
        name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
      case EditingCommand::undo:
        name = WEBKIT_EDITING_COMMAND_UNDO;
        break;
      case EditingCommand::redo:
        name = WEBKIT_EDITING_COMMAND_REDO;
        break;
    }
    webkit_web_view_execute_editing_command(view, name);
    return TRUE;
  }

  static gboolean onTimeout(gpointer data) {
    auto* d = static_cast<Impl*>(data);
    d->timeout = 0;
    d->timedOut = true;
    webkit_web_view_stop_loading(d->view);
    return G_SOURCE_REMOVE;
  }
};

namespace {

// Completions of WebKit's async calls; they run even after the view was closed.
struct CallData {
  BridgeWebView::Completion done;
  Logger* logger;
};
struct ResultData {
  std::function<void(tl::expected<Json, std::string>)> done;
  Logger* logger;
};

constexpr const char* kNoDocument = "the page of the local interface is not shown";
constexpr const char* kReplaced = "the document that asked has been replaced";

bool isReplacedMarker(JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) return false;
  char* text = jsc_value_to_string(value);
  bool replaced = text && std::string_view(text) == webkit_bridge::kDocumentReplaced;
  g_free(text);
  return replaced;
}

void finishCall(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallData> call(static_cast<CallData*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  std::optional<std::string> failure;
  if (isReplacedMarker(value)) {
    failure = kReplaced;
    call->logger->system("[SidepanelWindow] Dropped an answer: " + std::string(kReplaced));
  }
  if (value) g_object_unref(value);
  if (error) {
    failure = error->message;
    g_error_free(error);
  }
  if (call->done) call->done(failure);
}

void finishEvaluation(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ResultData> call(static_cast<ResultData*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    std::string message = error->message;
    g_error_free(error);
    if (call->done) call->done(tl::unexpected(message));
    return;
  }
  if (isReplacedMarker(value)) {
    g_object_unref(value);
    call->logger->system("[SidepanelWindow] Dropped a script: " + std::string(kReplaced));
    if (call->done) call->done(tl::unexpected(std::string(kReplaced)));
    return;
  }
  Json json = jsonOf(value);
  if (value) g_object_unref(value);
  if (call->done) call->done(std::move(json));
}

}  // namespace

WebKitPanelWebView::WebKitPanelWebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebKitPanelWebView::~WebKitPanelWebView() { close(); }

void WebKitPanelWebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                             Completion done) {
  callInDocument(impl_->documentToken, body, arguments, std::move(done));
}

void WebKitPanelWebView::callInDocument(const std::string& token, const std::string& body,
                                        const Json& arguments, Completion done) {
  if (impl_->closed) {
    if (done) done(std::string("the web view is closed"));
    return;
  }
  if (token.empty()) {
    impl_->logger.system(std::string("[SidepanelWindow] Dropped a script call: ") + kNoDocument);
    if (done) done(std::string(kNoDocument));
    return;
  }
  auto wrapped = asyncCallBody(body, arguments);
  if (!wrapped) {
    if (done) done(std::string("argument names must be plain identifiers"));
    return;
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "__quibexArguments",
                        g_variant_new_string(dumpCompact(arguments).c_str()));
  g_variant_builder_add(&builder, "{sv}", "__quibexDocument", g_variant_new_string(token.c_str()));
  webkit_web_view_call_async_javascript_function(
      impl_->view, wrapped->c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      finishCall, new CallData{std::move(done), &impl_->logger});
}

void WebKitPanelWebView::evaluateJavaScript(const std::string& script, Completion done) {
  evaluateJavaScriptWithResult(script, [done = std::move(done)](tl::expected<Json, std::string> r) {
    if (done) done(r ? std::nullopt : std::optional<std::string>(r.error()));
  });
}

void WebKitPanelWebView::evaluateJavaScriptWithResult(
    const std::string& script, std::function<void(tl::expected<Json, std::string>)> done) {
  evaluateInDocument(impl_->documentToken, script, std::move(done));
}

void WebKitPanelWebView::evaluateInDocument(
    const std::string& token, const std::string& script,
    std::function<void(tl::expected<Json, std::string>)> done) {
  if (impl_->closed) {
    if (done) done(tl::unexpected(std::string("the web view is closed")));
    return;
  }
  if (token.empty()) {
    impl_->logger.system(std::string("[SidepanelWindow] Dropped a script: ") + kNoDocument);
    if (done) done(tl::unexpected(std::string(kNoDocument)));
    return;
  }
  std::string guarded = documentGuardedScript(token, script);
  webkit_web_view_evaluate_javascript(impl_->view, guarded.c_str(), -1, nullptr, nullptr, nullptr,
                                      finishEvaluation,
                                      new ResultData{std::move(done), &impl_->logger});
}

void WebKitPanelWebView::setTrustedOrigin(const std::string& origin) {
  if (impl_->closed || impl_->config->trustedOrigin == origin) return;
  impl_->config->trustedOrigin = origin;
  impl_->documentToken.clear();  // the document shown now is of the old origin
  impl_->pushConfig();
}

void WebKitPanelWebView::addUserScript(const std::string& source) {
  if (impl_->closed) return;
  impl_->config->scripts.push_back(source);
  impl_->pushConfig();
}

void WebKitPanelWebView::addScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> handler,
                                                 const std::string& name) {
  if (impl_->closed) return;
  auto& names = impl_->config->channels;
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  impl_->channels[name] = std::move(handler);
  impl_->pushConfig();
}

void WebKitPanelWebView::removeScriptMessageHandler(const std::string& name) {
  if (!impl_->channels.erase(name)) return;
  auto& names = impl_->config->channels;
  names.erase(std::remove(names.begin(), names.end(), name), names.end());
  impl_->pushConfig();
}

void WebKitPanelWebView::load(const std::string& url, std::chrono::seconds timeout) {
  if (impl_->closed) return;
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  // Neither a local nor an intermediate cache may answer: a new sidecar build is always seen.
  if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    soup_message_headers_replace(headers, "Pragma", "no-cache");
  }
  impl_->stopTimeout();
  impl_->timedOut = false;
  impl_->rememberHostLoad(webkit_uri_request_get_uri(request));  // as WebKit spells it
  webkit_web_view_load_request(impl_->view, request);
  g_object_unref(request);
  impl_->timeout =
      g_timeout_add_seconds(static_cast<guint>(timeout.count()), Impl::onTimeout, impl_.get());
}

void WebKitPanelWebView::loadLocalPage(const std::string& html) {
  if (impl_->closed) return;
  impl_->stopTimeout();
  impl_->rememberHostLoad("about:blank");
  webkit_web_view_load_html(impl_->view, html.c_str(), nullptr);
}

void WebKitPanelWebView::removeCachedData(std::function<void()> done) {
  if (impl_->closed) return;
  WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(impl_->view);
  auto* data = new std::function<void()>(std::move(done));
  webkit_website_data_manager_clear(
      manager,
      static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_DISK_CACHE |
                                          WEBKIT_WEBSITE_DATA_MEMORY_CACHE),
      0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void()>> then(static_cast<std::function<void()>*>(p));
        webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                 nullptr);
        if (*then) (*then)();
      },
      data);
}

std::optional<std::string> WebKitPanelWebView::url() const { return impl_->committed; }

bool WebKitPanelWebView::showsTrustedDocument() const { return !impl_->documentToken.empty(); }

void WebKitPanelWebView::close() {
  Impl& d = *impl_;
  if (d.closed) return;
  d.closed = true;
  d.events = nullptr;
  d.stopTimeout();
  d.channels.clear();
  d.documentToken.clear();
  d.documents.clear();
  g_signal_handlers_disconnect_by_data(d.view, &d);
  webkit_web_view_stop_loading(d.view);
  gtk_widget_destroy(GTK_WIDGET(d.view));
  g_object_unref(d.view);
}

void* WebKitPanelWebView::nativeView() const { return impl_->closed ? nullptr : impl_->view; }

WebKitPanelWebViewFactory::WebKitPanelWebViewFactory(
    Logger& logger, const std::filesystem::path& dataDirectory,
    const std::filesystem::path& cacheDirectory, const std::filesystem::path& extensionDirectory)
    : logger_(logger), config_(std::make_shared<WebKitBridgeConfig>()) {
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", dataDirectory.c_str(),
                                      "base-cache-directory", cacheDirectory.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The page's web process runs in WebKit's sandbox (bubblewrap), always.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  // The bridge's web process half; each new web process gets the bridge's settings as
  // they are when it starts.
  if (!std::filesystem::exists(extensionDirectory / webkit_bridge::kExtensionModuleName))
    logger_.system("[SidepanelWindow] The bridge module is missing from " +
                   extensionDirectory.string() + "; the page will have no native channels");
  webkit_web_context_set_web_extensions_directory(context, extensionDirectory.c_str());
  g_signal_connect(context, "initialize-web-extensions",
                   G_CALLBACK(+[](WebKitWebContext* c, gpointer data) {
                     webkit_web_context_set_web_extensions_initialization_user_data(
                         c, configVariant(*static_cast<WebKitBridgeConfig*>(data)));
                   }),
                   config_.get());
  context_ = context;
}

WebKitPanelWebViewFactory::~WebKitPanelWebViewFactory() {
  g_object_unref(static_cast<WebKitWebContext*>(context_));
}

std::shared_ptr<PanelWebView> WebKitPanelWebViewFactory::createWebView(
    PanelWindow& window, const WebViewSettings& settings, WebViewEvents& events) {
  auto& host = dynamic_cast<GtkPanelWindow&>(window);
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(
      s, settings.javaScriptCanOpenWindowsAutomatically);
  webkit_settings_set_media_playback_requires_user_gesture(
      s, settings.mediaPlaybackRequiresUserAction);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", s, nullptr));
  g_object_unref(s);
  g_object_ref_sink(view);
  if (!settings.drawsBackground) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  auto impl = std::make_unique<WebKitPanelWebView::Impl>(logger_, events, view, config_);
  WebKitPanelWebView::Impl* d = impl.get();
  g_signal_connect(view, "load-changed", G_CALLBACK(WebKitPanelWebView::Impl::onLoadChanged), d);
  g_signal_connect(view, "load-failed", G_CALLBACK(WebKitPanelWebView::Impl::onLoadFailed), d);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WebKitPanelWebView::Impl::onDecidePolicy), d);
  g_signal_connect(view, "create", G_CALLBACK(WebKitPanelWebView::Impl::onCreate), d);
  g_signal_connect(view, "permission-request", G_CALLBACK(WebKitPanelWebView::Impl::onPermission),
                   d);
  g_signal_connect(view, "run-file-chooser", G_CALLBACK(WebKitPanelWebView::Impl::onFileChooser),
                   d);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(WebKitPanelWebView::Impl::onTerminated), d);
  g_signal_connect(view, "key-press-event", G_CALLBACK(WebKitPanelWebView::Impl::onKeyPress), d);
  g_signal_connect(view, "user-message-received",
                   G_CALLBACK(WebKitPanelWebView::Impl::onUserMessage), d);
  // Starts the network process now rather than at the first load.
  webkit_web_context_prefetch_dns(static_cast<WebKitWebContext*>(context_), "localhost");
  auto* area = static_cast<GtkWidget*>(host.contentArea());
  gtk_box_pack_start(GTK_BOX(area), GTK_WIDGET(view), TRUE, TRUE, 0);
  gtk_widget_show(GTK_WIDGET(view));
  auto web = std::make_shared<WebKitPanelWebView>(std::move(impl));
  d->self = web;
  return web;
}

}  // namespace quibex
