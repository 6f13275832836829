// What the panel's web view (UI process) and its web process extension agree on: message
// names, the answer a replaced document gives, and the one origin rule both apply.
// Header only, so the extension module links nothing of the host. Safe on any thread.
#pragma once

#include <string_view>

#include "base/origin.h"

namespace quibex::webkit_bridge {

/// UI process to web process: (sasas) trusted origin, channel names, document-start scripts.
inline constexpr const char* kConfigMessage = "quibex.config";
/// Web process to UI process: (bss) trusted, token, address of a new main-frame document.
inline constexpr const char* kDocumentMessage = "quibex.document";
/// Web process to UI process: (sss) token, channel, message body as JSON.
inline constexpr const char* kPostMessage = "quibex.message";
/// What a script meant for a document answers when another document is shown instead.
inline constexpr std::string_view kDocumentReplaced = "quibex:document-replaced";
/// The module WebKit loads into the panel's web processes.
inline constexpr const char* kExtensionModuleName = "libquibex-bridge.so";

}  // namespace quibex::webkit_bridge
