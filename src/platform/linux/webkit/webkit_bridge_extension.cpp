// The side panel's bridge, web process half. WebKit loads this module into every web
// process of the panel's web context. It is the only place that knows which frame a
// script runs in, so the trust decision is made here: when the window object of a frame
// is set up, and only for the main frame of a document whose address has exactly the
// trusted origin (the current sidecar's "http://127.0.0.1:<port>"), it
//   - runs the host's document-start scripts (bootstrap, parked relay secret),
//   - installs window.webkit.messageHandlers.<channel>.postMessage for each channel,
//   - marks the document with a fresh random token (window.__quibexDocumentToken).
// Every other frame and document gets nothing: no channels, no scripts, no secret.
// Each posted message goes to the host tagged with the token of the document that posted
// it; the host answers only into a document that still carries that token. The host is
// told of every new main-frame document, trusted or not.
//
// Configuration (trusted origin, channel names, document-start scripts) arrives with the
// process's initialisation data and, when it changes, as a "quibex.config" message.
// Everything runs on the web process's main thread.
#include <sys/random.h>

#include <map>
#include <string>
#include <vector>

#include <webkit2/webkit-web-extension.h>

#include "platform/linux/webkit/webkit_bridge_config.h"

namespace {

namespace wb = quibex::webkit_bridge;

struct Config {
  std::string trustedOrigin;
  std::vector<std::string> channels;
  std::vector<std::string> scripts;
};

Config config;
WebKitWebExtension* extension = nullptr;
// The token of the document each page's main frame shows now ("" when not trusted).
std::map<guint64, std::string> documentTokens;

void readConfig(GVariant* data) {
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(sasas)"))) return;
  const char* origin = nullptr;
  GVariantIter* channels = nullptr;
  GVariantIter* scripts = nullptr;
  g_variant_get(data, "(&sasas)", &origin, &channels, &scripts);
  Config next;
  next.trustedOrigin = origin;
  const char* item = nullptr;
  while (g_variant_iter_next(channels, "&s", &item)) next.channels.emplace_back(item);
  while (g_variant_iter_next(scripts, "&s", &item)) next.scripts.emplace_back(item);
  g_variant_iter_free(channels);
  g_variant_iter_free(scripts);
  config = std::move(next);
}

std::string randomToken() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) return {};  // no token, no trust
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

struct PostData {
  guint64 page;
  std::string channel;
  std::string token;
};

void postMessage(JSCValue* body, gpointer data) {
  auto* post = static_cast<PostData*>(data);
  auto current = documentTokens.find(post->page);
  // A function kept from a document that has since been replaced posts nothing.
  if (current == documentTokens.end() || current->second != post->token) return;
  WebKitWebPage* page = webkit_web_extension_get_page(extension, post->page);
  if (!page) return;
  char* json = nullptr;
  if (body && !jsc_value_is_undefined(body)) {
    json = jsc_value_to_json(body, 0);
    // Not writable as JSON (cyclic, too deep): the host sees null and logs it.
    if (!json) jsc_context_clear_exception(jsc_value_get_context(body));
  }
  GVariant* params =
      g_variant_new("(sss)", post->token.c_str(), post->channel.c_str(), json ? json : "null");
  g_free(json);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(wb::kPostMessage, params),
                                       nullptr, nullptr, nullptr);
}

void defineConstant(JSCValue* object, const char* name, JSCValue* value) {
  // Neither writable nor configurable: the page cannot swap the object out.
  jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
}

void installBridge(JSCContext* context, guint64 page, const std::string& token) {
  JSCValue* window = jsc_context_get_global_object(context);
  JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
  for (const auto& channel : config.channels) {
    JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* post = jsc_value_new_function(
        context, "postMessage", G_CALLBACK(postMessage), new PostData{page, channel, token},
        [](gpointer p) { delete static_cast<PostData*>(p); }, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
    defineConstant(handler, "postMessage", post);
    defineConstant(handlers, channel.c_str(), handler);
    g_object_unref(post);
    g_object_unref(handler);
  }
  JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
  defineConstant(webkit, "messageHandlers", handlers);
  defineConstant(window, "webkit", webkit);
  JSCValue* mark = jsc_value_new_string(context, token.c_str());
  jsc_value_object_define_property_data(window, "__quibexDocumentToken",
                                        JSC_VALUE_PROPERTY_CONFIGURABLE, mark);
  // Configurable but not writable: a plain assignment cannot change it; redefining it
  // only breaks the page's own answers.
  g_object_unref(mark);
  g_object_unref(webkit);
  g_object_unref(handlers);
  g_object_unref(window);
  for (const auto& script : config.scripts) {
    JSCValue* result = jsc_context_evaluate(context, script.c_str(), -1);
    if (result) g_object_unref(result);
    if (JSCException* e = jsc_context_get_exception(context)) {
      g_warning("quibex bridge: a document-start script failed: %s", jsc_exception_get_message(e));
      jsc_context_clear_exception(context);
    }
  }
}

void windowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                         gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;  // sub-frames never get the bridge
  guint64 id = webkit_web_page_get_id(page);
  const char* uri = webkit_frame_get_uri(frame);
  bool trusted = uri && quibex::isDocumentOf(uri, config.trustedOrigin);
  std::string token = trusted ? randomToken() : std::string();
  if (token.empty()) trusted = false;
  documentTokens[id] = token;
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(wb::kDocumentMessage,
                              g_variant_new("(bss)", trusted, token.c_str(), uri ? uri : "")),
      nullptr, nullptr, nullptr);
  if (!trusted) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  installBridge(context, id, token);
  g_object_unref(context);
}

gboolean userMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), wb::kConfigMessage) != 0) return FALSE;
  readConfig(webkit_user_message_get_parameters(message));
  return TRUE;
}

void pageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(userMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* ext, const GVariant* data) {
  extension = ext;
  readConfig(const_cast<GVariant*>(data));
  g_signal_connect(ext, "page-created", G_CALLBACK(pageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(windowObjectCleared), nullptr);
}
