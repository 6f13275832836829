#include "shell/url_routing.h"

#include <cctype>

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

/// Unreserved and reserved characters of a URL, plus "%" (checked separately).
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

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void both(UrlRouting& r, const std::string& text) {
  r.log.push_back({RoutingLogLine::Sink::system, text});
  r.log.push_back({RoutingLogLine::Sink::app, text});
}

void append(UrlRouting& into, UrlRouting&& from) {
  for (auto& h : from.hubInstalls) into.hubInstalls.push_back(std::move(h));
  for (auto& l : from.log) into.log.push_back(std::move(l));
}

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int hashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!isUrlChar(c)) return std::nullopt;
    if (c == '#' && ++hashes > 1) return std::nullopt;
    if (c == '%' &&
        (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0))
      return std::nullopt;
  }
  ParsedUrl url;
  std::string_view rest = text;
  if (auto fragment = rest.find('#'); fragment != std::string_view::npos) {
    rest = rest.substr(0, fragment);
  }
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  if (isAlpha(rest.front())) {
    size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.'))
      ++i;
    if (i < rest.size() && rest[i] == ':') {
      url.scheme = std::string(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      auto close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      std::string_view after = host.substr(close + 1);
      host = host.substr(1, close - 1);
      if (!after.empty() && after.front() != ':') return std::nullopt;
      authority = after;
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
      authority = host.substr(colon);
      host = host.substr(0, colon);
    } else {
      authority = {};
    }
    // What is left of the authority is ":" and the port: digits only.
    if (!authority.empty()) {
      for (char c : authority.substr(1)) {
        if (!isDigit(c)) return std::nullopt;
      }
    }
    url.host = percentDecode(host);
  }
  std::string_view path = rest.substr(0, rest.find('?'));
  std::string_view query;
  bool hasQuery = false;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    hasQuery = true;
  }
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) url.pathComponents.push_back(percentDecode(segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (hasQuery && !query.empty()) {
    while (true) {
      size_t amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      ParsedUrl::QueryItem qi;
      if (auto eq = item.find('='); eq != std::string_view::npos) {
        qi.name = percentDecode(item.substr(0, eq));
        qi.value = percentDecode(item.substr(eq + 1));
      } else {
        qi.name = percentDecode(item);
      }
      url.queryItems.push_back(std::move(qi));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  return url;
}

std::vector<std::string> UrlRouting::linesFor(RoutingLogLine::Sink sink) const {
  std::vector<std::string> lines;
  for (const auto& l : log) {
    if (l.sink == sink) lines.push_back(l.text);
  }
  return lines;
}

void UrlRouting::writeTo(Logger& logger) const {
  for (const auto& l : log) {
    if (l.sink == RoutingLogLine::Sink::system) {
      logger.system(l.text);
    } else {
      logger.app(l.text);
    }
  }
}

UrlRouting routeIncomingUrl(std::string_view text) {
  UrlRouting r;
  r.log.push_back(
      {RoutingLogLine::Sink::app, "[AppDelegate] routeIncomingURL: " + std::string(text)});
  auto url = parseUrl(text);
  if (!url || !url->scheme || lower(*url->scheme) != "quibex") {
    std::string scheme = url && url->scheme ? *url->scheme : "nil";
    both(r, "[AppDelegate] routeIncomingURL: ignoring non-quibex scheme '" + scheme + "'");
    return r;
  }
  std::string host = url->host ? lower(*url->host) : "";
  const auto& parts = url->pathComponents;
  if (url->host && host == "hub" && parts.size() >= 2 && parts[0] == "install") {
    HubInstallRequest request{parts[1], std::nullopt};
    for (const auto& item : url->queryItems) {
      if (item.name == "name") {
        request.name = item.value;
        break;
      }
    }
    both(r, "[AppDelegate] quibex://hub/install — packageId=" + request.packageId +
                " name=" + request.name.value_or("nil"));
    r.hubInstalls.push_back(std::move(request));
    return r;
  }
  both(r,
       "[AppDelegate] routeIncomingURL: unrecognized quibex:// path '" + std::string(text) + "'");
  return r;
}

UrlRouting handleGetUrlEvent(std::optional<std::string_view> text) {
  if (!text || !parseUrl(*text)) {
    UrlRouting r;
    both(r, "[AppDelegate] handleGetURLEvent: missing or invalid URL");
    return r;
  }
  UrlRouting r;
  both(r, "[AppDelegate] handleGetURLEvent: " + std::string(*text));
  append(r, routeIncomingUrl(*text));
  return r;
}

UrlRouting openUrls(const std::vector<std::string>& urls) {
  UrlRouting r;
  std::string joined;
  for (const auto& u : urls) {
    if (!joined.empty()) joined += ", ";
    joined += u;
  }
  both(r, "[AppDelegate] application(_:open:) urls=" + joined);
  for (const auto& u : urls) {
    if (parseUrl(u)) {
      append(r, routeIncomingUrl(u));
    } else {
      both(r, "[AppDelegate] application(_:open:) skipping invalid URL '" + u + "'");
    }
  }
  return r;
}

std::vector<std::string> quibexUrlArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> urls;
  for (const auto& a : arguments) {
    auto url = parseUrl(a);
    if (url && url->scheme && lower(*url->scheme) == "quibex") urls.push_back(a);
  }
  return urls;
}

}  // namespace quibex
