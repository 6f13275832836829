#include "shell/url_routing.h"

#include <cctype>

#include "base/url.h"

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

}  // namespace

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
