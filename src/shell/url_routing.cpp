#include "shell/url_routing.h"

#include <cctype>

#include "base/url.h"
#include "base/utf8.h"

namespace quibex {

namespace {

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

// Text that came from outside (a URL as received, or its decoded parts).
std::string raw(std::string_view text) { return escapeForLog(text, false); }
std::string decoded(std::string_view text) { return escapeForLog(text, true); }

}  // namespace

std::string escapeForLog(std::string_view text, bool escapePercent) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto put = [](std::string& out, unsigned char byte) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F || (escapePercent && byte == '%')) {
        put(out, byte);
      } else {
        out += static_cast<char>(byte);
      }
      ++i;
      continue;
    }
    Utf8Scalar scalar = decodeUtf8(text, i);
    if (scalar.valid) {
      out.append(text.substr(i, scalar.length));
    } else {
      for (std::size_t k = i; k < i + scalar.length; ++k)
        put(out, static_cast<unsigned char>(text[k]));
    }
    i += scalar.length;
  }
  return out;
}

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  auto parts = splitUrl(text);
  if (!parts) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::move(parts->scheme);
  if (parts->hasAuthority) url.host = percentDecode(parts->host);
  std::string_view path = parts->path;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) url.pathComponents.push_back(percentDecode(segment));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (parts->query) url.queryItems = splitQueryItems(*parts->query);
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
  r.log.push_back({RoutingLogLine::Sink::app, "[AppDelegate] routeIncomingURL: " + raw(text)});
  auto url = parseUrl(text);
  if (!url || !url->scheme || lower(*url->scheme) != "quibex") {
    std::string scheme = url && url->scheme ? *url->scheme : "nil";
    both(r, "[AppDelegate] routeIncomingURL: ignoring non-quibex scheme '" + raw(scheme) + "'");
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
    both(r, "[AppDelegate] quibex://hub/install — packageId=" + decoded(request.packageId) +
                " name=" + (request.name ? decoded(*request.name) : "nil"));
    r.hubInstalls.push_back(std::move(request));
    return r;
  }
  both(r, "[AppDelegate] routeIncomingURL: unrecognized quibex:// path '" + raw(text) + "'");
  return r;
}

UrlRouting handleGetUrlEvent(std::optional<std::string_view> text) {
  if (!text || !parseUrl(*text)) {
    UrlRouting r;
    both(r, "[AppDelegate] handleGetURLEvent: missing or invalid URL");
    return r;
  }
  UrlRouting r;
  both(r, "[AppDelegate] handleGetURLEvent: " + raw(*text));
  append(r, routeIncomingUrl(*text));
  return r;
}

UrlRouting openUrls(const std::vector<std::string>& urls) {
  UrlRouting r;
  std::string joined;
  for (const auto& u : urls) {
    if (!joined.empty()) joined += ", ";
    joined += raw(u);
  }
  both(r, "[AppDelegate] application(_:open:) urls=" + joined);
  for (const auto& u : urls) {
    if (parseUrl(u)) {
      append(r, routeIncomingUrl(u));
    } else {
      both(r, "[AppDelegate] application(_:open:) skipping invalid URL '" + raw(u) + "'");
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
