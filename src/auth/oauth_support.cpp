#include "auth/oauth_support.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>

#include "base/base64.h"
#include "base/url.h"

namespace quibex::oauth {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
void secureRandom(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) == 1) return;
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = getrandom(out + got, size - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string base64UrlNoPadding(std::string_view bytes) {
  std::string text = base64Encode(bytes);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '+') {
      out += '-';
    } else if (c == '/') {
      out += '_';
    } else if (c != '=') {
      out += c;
    }
  }
  return out;
}

std::string makeCodeVerifier() {
  std::array<unsigned char, 48> bytes{};
  secureRandom(bytes.data(), bytes.size());
  return base64UrlNoPadding(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string codeChallengeS256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64UrlNoPadding(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string percentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out += '&';
    out += percentEncode(name);
    out += '=';
    out += percentEncode(value);
  }
  return out;
}

std::optional<UrlParts> splitUrl(std::string_view text) {
  auto parts = quibex::splitUrl(text);
  if (!parts) return std::nullopt;
  UrlParts url{std::move(parts->scheme), parts->hasAuthority,
               std::move(parts->host),   std::nullopt,
               std::move(parts->path),   std::move(parts->query)};
  if (parts->portText && !parts->portText->empty()) {
    unsigned long port = 0;
    for (char c : *parts->portText) {
      port = port * 10 + static_cast<unsigned long>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(port);
  }
  return url;
}

std::vector<QueryItem> queryItems(std::string_view url) {
  auto parts = quibex::splitUrl(url);
  if (!parts || !parts->query) return {};
  return splitQueryItems(*parts->query);
}

std::optional<std::string> firstQueryValue(const std::vector<QueryItem>& items,
                                           std::string_view name) {
  for (const auto& item : items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

bool isValidCallbackScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme.front())) return false;
  for (char c : scheme.substr(1)) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '.' || c == '-')) return false;
  }
  return true;
}

std::optional<Json> decodeJWTClaims(std::string_view token) {
  std::vector<std::string_view> pieces;
  while (true) {
    std::size_t dot = token.find('.');
    std::string_view piece = token.substr(0, dot);
    if (!piece.empty()) pieces.push_back(piece);
    if (dot == std::string_view::npos) break;
    token.remove_prefix(dot + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string payload(pieces[1]);
  for (char& c : payload) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = base64Decode(payload);
  if (!bytes) return std::nullopt;
  auto claims = parseJson(*bytes);
  if (!claims || !claims->is_object()) return std::nullopt;
  return std::move(*claims);
}

std::optional<LoopbackRedirect> loopbackRedirectOf(std::string_view redirectUri) {
  auto url = splitUrl(redirectUri);
  if (!url || !url->scheme || asciiLower(*url->scheme) != "http" || !url->hasAuthority ||
      !url->port)
    return std::nullopt;
  std::string host = asciiLower(url->host);
  LoopbackRedirect r;
  if (host == "127.0.0.1" || host == "localhost") {
    r.address = "127.0.0.1";
  } else if (host == "::1") {
    r.address = "::1";
  } else {
    return std::nullopt;
  }
  r.port = *url->port;
  r.path = url->path.empty() ? "/" : url->path;
  return r;
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quibex::oauth
