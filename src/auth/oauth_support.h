// The pure pieces of the sign-in flows: PKCE verifier and challenge, URL splitting and
// query reading, the percent-encoding of query and form values, the callback-scheme
// grammar and the reading of an ID token's claims. Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/url.h"

namespace quibex::oauth {

/// Base64 with "+" -> "-", "/" -> "_" and the "=" padding removed.
std::string base64UrlNoPadding(std::string_view bytes);

/// 48 bytes from the system's secure random source, encoded as above: 64 characters.
std::string makeCodeVerifier();

/// SHA-256 of the verifier's bytes, encoded as above: 43 characters (method S256).
std::string codeChallengeS256(std::string_view verifier);

/// Percent-encodes every byte except ASCII letters, digits and "-", ".", "_", "~".
std::string percentEncode(std::string_view value);

/// "name=value&..." with both sides percent-encoded, in the order given.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items);

/// The parts of an absolute or scheme-only URL; nullopt when the text is not a URL (empty,
/// a character outside the URL set, a broken percent escape, a bad port).
struct UrlParts {
  std::optional<std::string> scheme;  ///< as written
  bool hasAuthority = false;          ///< "//" followed the scheme
  std::string host;                   ///< as written, brackets of an IPv6 literal removed
  std::optional<std::uint16_t> port;
  std::string path;                  ///< as written, may be empty
  std::optional<std::string> query;  ///< after "?", before "#", as written
};
std::optional<UrlParts> splitUrl(std::string_view text);

/// The query items of `url`, names and values percent-decoded ("+" stays "+"); an item
/// without "=" has no value.
using QueryItem = quibex::QueryItem;
std::vector<QueryItem> queryItems(std::string_view url);

/// The value of the first item called `name`; nullopt when there is none or it has no value.
std::optional<std::string> firstQueryValue(const std::vector<QueryItem>& items,
                                           std::string_view name);

/// ^[A-Za-z][A-Za-z0-9+.-]*$
bool isValidCallbackScheme(std::string_view scheme);

/// The claims of a JSON Web Token: the second non-empty "."-separated piece, Base64url with
/// or without padding, parsed as a JSON object. The signature is not checked. nullopt for
/// fewer than two pieces, bad Base64 or anything but a JSON object.
std::optional<Json> decodeJWTClaims(std::string_view token);

/// Where a loopback redirect URI (RFC 8252) asks to be caught: http, host 127.0.0.1,
/// localhost or [::1], an explicit port.
struct LoopbackRedirect {
  std::string address;  ///< "127.0.0.1" or "::1"
  std::uint16_t port = 0;
  std::string path;  ///< "/" when the URI has none
};
std::optional<LoopbackRedirect> loopbackRedirectOf(std::string_view redirectUri);

/// Lower-case ASCII copy.
std::string asciiLower(std::string_view text);

}  // namespace quibex::oauth
