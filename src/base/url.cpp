#include "base/url.h"

namespace quibex {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved and reserved characters, and "%" (escapes are checked on their own).
bool isUrlChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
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

}  // namespace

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
    std::optional<std::string_view> portText;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      url.host = std::string(authority.substr(1, close - 1));
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        portText = after.substr(1);
      }
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      url.host = std::string(authority.substr(0, colon));
      portText = authority.substr(colon + 1);
    } else {
      url.host = std::string(authority);
    }
    if (portText) {
      for (char c : *portText)
        if (!isDigit(c)) return std::nullopt;
      url.portText = std::string(*portText);
    }
  }
  auto q = rest.find('?');
  url.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) url.query = std::string(rest.substr(q + 1));
  return url;
}

bool isWebAddress(std::string_view text) {
  auto url = splitUrl(text);
  if (!url || !url->scheme || !url->hasAuthority || url->host.empty()) return false;
  std::string scheme = *url->scheme;
  for (char& c : scheme)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme == "http" || scheme == "https";
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<QueryItem> splitQueryItems(std::string_view query) {
  std::vector<QueryItem> items;
  if (query.empty()) return items;
  // "a=1&" ends with an empty item, as it is written.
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

}  // namespace quibex
