#include "auth/oauth_support.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <array>

#include "base/base64.h"

namespace quibex::oauth {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved, reserved and "%" (escapes are checked on their own).
bool isUrlChar(char c) {
  if (isUnreserved(c)) return true;
  switch (c) {
    case ':':
    case '/':
    case '?':
    case '#':
    case '[':
    case ']':
    case '@':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '%':
      return true;
    default:
      return false;
  }
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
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
  if (text.empty()) return std::nullopt;
  int hashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!isUrlChar(c)) return std::nullopt;
    if (c == '#' && ++hashes > 1) return std::nullopt;
    if (c == '%' &&
        (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0))
      return std::nullopt;
  }
  UrlParts url;
  std::string_view rest = text.substr(0, text.find('#'));
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (!rest.empty() && isAlpha(rest.front())) {
    std::size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      url.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        portText = after.substr(1);
        hasPort = true;
      }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      url.host = std::string(authority.substr(0, colon));
      portText = authority.substr(colon + 1);
      hasPort = true;
    } else {
      url.host = std::string(authority);
    }
    if (hasPort && !portText.empty()) {
      unsigned long port = 0;
      for (char c : portText) {
        if (!isDigit(c)) return std::nullopt;
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return std::nullopt;
      }
      url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
  return url;
}

std::vector<QueryItem> queryItems(std::string_view url) {
  std::vector<QueryItem> items;
  auto parts = splitUrl(url);
  if (!parts || !parts->query || parts->query->empty()) return items;
  std::string_view query = *parts->query;
  while (true) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    QueryItem qi;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      qi.name = percentDecode(item.substr(0, eq));
      qi.value = percentDecode(item.substr(eq + 1));
    } else {
      qi.name = percentDecode(item);
    }
    items.push_back(std::move(qi));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return items;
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
