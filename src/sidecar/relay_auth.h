// Relay session tokens: how native code authenticates its HTTP calls to the sidecar, from
// the secret the sidecar announced in READY. Stateless pure functions, safe on any thread.
// The secret must never be logged or written to disk by callers.
#pragma once

#include <string>
#include <string_view>

namespace quibex::RelayAuth {

/// The user identifier of the host's own calls.
inline constexpr std::string_view shellUserId = "native-shell";

/// "relayv2_" + Base64(userId) + ":" + Base64(email) + "_" + the first 32 lower-case hex
/// digits of HMAC-SHA-256(key = secret, message = userId + ":" + email).
std::string token(std::string_view secret, std::string_view userId, std::string_view email);

}  // namespace quibex::RelayAuth
