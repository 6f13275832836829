#include "platform/linux/webkit_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <vector>

#include "panel/web_view_host.h"
#include "platform/linux/gtk_panel_window.h"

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
  if (WebKitURIRequest* request = webkit_navigation_action_get_request(action))
    if (const char* uri = webkit_uri_request_get_uri(request)) a.url = uri;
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
  return "const __quibexValues = JSON.parse(__quibexArguments);\n"
         "return await (async function (" +
         names + ") {\n" + body + "\n}).call(window" + values + ");";
}

struct WebKitPanelWebView::Impl {
  Logger& logger;
  WebViewEvents* events;
  WebKitWebView* view;
  WebKitUserContentManager* content;
  std::weak_ptr<WebKitPanelWebView> self;
  struct Channel {
    std::shared_ptr<BridgeMessageHandler> handler;
    gulong signal = 0;
  };
  std::map<std::string, Channel> channels;
  std::optional<std::string> committed;
  bool loadFailed = false;
  bool timedOut = false;
  guint timeout = 0;
  bool closed = false;

  Impl(Logger& l, WebViewEvents& e, WebKitWebView* v)
      : logger(l), events(&e), view(v), content(webkit_web_view_get_user_content_manager(v)) {}

  void stopTimeout() {
    if (timeout) g_source_remove(timeout);
    timeout = 0;
  }

  struct ChannelData {
    Impl* impl;
    std::string name;
  };

  static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* c = static_cast<ChannelData*>(data);
    Impl* d = c->impl;
    auto owner = d->self.lock();
    if (!owner || d->closed) return;
    auto it = d->channels.find(c->name);
    if (it == d->channels.end()) return;
    auto handler = it->second.handler;  // the handler may remove its own channel
    handler->didReceiveScriptMessage(
        {c->name, jsonOf(webkit_javascript_result_get_js_value(result)), owner});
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
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !d->events) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    NavigationAction action =
        actionOf(webkit_navigation_policy_decision_get_navigation_action(navigation), true);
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
      std::string host;
      if (d->committed)
        if (auto parts = WebViewHost::parseUrlParts(*d->committed); parts && parts->host)
          host = *parts->host;
      if (d->events->allowMediaCapture(host)) {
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
    if (d->events) d->events->webContentProcessDidTerminate();
  }

  static gboolean onKeyPress(WebKitWebView* view, GdkEventKey* e, gpointer) {
    bool control = e->state & GDK_CONTROL_MASK;
    bool shift = e->state & GDK_SHIFT_MASK;
    auto command = WebViewHost::editingCommandFor(
        control, shift, gdk_keyval_to_unicode(gdk_keyval_to_lower(e->keyval)));
    if (!command) return FALSE;
    const char* name = nullptr;
    switch (*command) {
      case WebViewHost::EditingCommand::copy:
        name = WEBKIT_EDITING_COMMAND_COPY;
        break;
      case WebViewHost::EditingCommand::paste:
        name = WEBKIT_EDITING_COMMAND_PASTE;
        break;
      case WebViewHost::EditingCommand::cut:
        name = WEBKIT_EDITING_COMMAND_CUT;
        break;
      case WebViewHost::EditingCommand::selectAll:
        name = WEBKIT_EDITING_COMMAND_SELECT_ALL;
        break;
      case WebViewHost::EditingCommand::undo:
        name = WEBKIT_EDITING_COMMAND_UNDO;
        break;
      case WebViewHost::EditingCommand::redo:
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
};
struct ResultData {
  std::function<void(tl::expected<Json, std::string>)> done;
};

void finishCall(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallData> call(static_cast<CallData*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value) g_object_unref(value);
  std::optional<std::string> failure;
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
  Json json = jsonOf(value);
  if (value) g_object_unref(value);
  if (call->done) call->done(std::move(json));
}

}  // namespace

WebKitPanelWebView::WebKitPanelWebView(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebKitPanelWebView::~WebKitPanelWebView() { close(); }

void WebKitPanelWebView::callAsyncJavaScript(const std::string& body, const Json& arguments,
                                             Completion done) {
  if (impl_->closed) {
    if (done) done(std::string("the web view is closed"));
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
  webkit_web_view_call_async_javascript_function(
      impl_->view, wrapped->c_str(), -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      finishCall, new CallData{std::move(done)});
}

void WebKitPanelWebView::evaluateJavaScript(const std::string& script, Completion done) {
  evaluateJavaScriptWithResult(script, [done = std::move(done)](tl::expected<Json, std::string> r) {
    if (done) done(r ? std::nullopt : std::optional<std::string>(r.error()));
  });
}

void WebKitPanelWebView::evaluateJavaScriptWithResult(
    const std::string& script, std::function<void(tl::expected<Json, std::string>)> done) {
  if (impl_->closed) {
    if (done) done(tl::unexpected(std::string("the web view is closed")));
    return;
  }
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      finishEvaluation, new ResultData{std::move(done)});
}

void WebKitPanelWebView::addUserScript(const std::string& source) {
  if (impl_->closed) return;
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);
}

void WebKitPanelWebView::addScriptMessageHandler(std::shared_ptr<BridgeMessageHandler> handler,
                                                 const std::string& name) {
  if (impl_->closed) return;
  removeScriptMessageHandler(name);
  std::string signal = "script-message-received::" + name;
  auto* data = new Impl::ChannelData{impl_.get(), name};
  gulong id = g_signal_connect_data(
      impl_->content, signal.c_str(), G_CALLBACK(Impl::onMessage), data,
      [](gpointer p, GClosure*) { delete static_cast<Impl::ChannelData*>(p); }, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler(impl_->content, name.c_str())) {
    g_signal_handler_disconnect(impl_->content, id);
    impl_->logger.system("[SidepanelWindow] Could not register the message handler " + name);
    return;
  }
  impl_->channels[name] = {std::move(handler), id};
}

void WebKitPanelWebView::removeScriptMessageHandler(const std::string& name) {
  auto it = impl_->channels.find(name);
  if (it == impl_->channels.end()) return;
  webkit_user_content_manager_unregister_script_message_handler(impl_->content, name.c_str());
  g_signal_handler_disconnect(impl_->content, it->second.signal);
  impl_->channels.erase(it);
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
  webkit_web_view_load_request(impl_->view, request);
  g_object_unref(request);
  impl_->timeout =
      g_timeout_add_seconds(static_cast<guint>(timeout.count()), Impl::onTimeout, impl_.get());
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

void WebKitPanelWebView::close() {
  Impl& d = *impl_;
  if (d.closed) return;
  d.closed = true;
  d.events = nullptr;
  d.stopTimeout();
  while (!d.channels.empty()) removeScriptMessageHandler(d.channels.begin()->first);
  g_signal_handlers_disconnect_by_data(d.view, &d);
  webkit_web_view_stop_loading(d.view);
  gtk_widget_destroy(GTK_WIDGET(d.view));
  g_object_unref(d.view);
}

void* WebKitPanelWebView::nativeView() const { return impl_->closed ? nullptr : impl_->view; }

WebKitPanelWebViewFactory::WebKitPanelWebViewFactory(Logger& logger,
                                                     const std::filesystem::path& dataDirectory,
                                                     const std::filesystem::path& cacheDirectory)
    : logger_(logger) {
  WebKitWebsiteDataManager* manager =
      webkit_website_data_manager_new("base-data-directory", dataDirectory.c_str(),
                                      "base-cache-directory", cacheDirectory.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // The page's web process runs in WebKit's sandbox (bubblewrap), always.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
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
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                   "user-content-manager", content, "settings", s, nullptr));
  g_object_unref(s);
  g_object_unref(content);  // the view holds it
  g_object_ref_sink(view);
  if (!settings.drawsBackground) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  auto impl = std::make_unique<WebKitPanelWebView::Impl>(logger_, events, view);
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
