// Reading URLs: the one splitter the program's URL readers share (the shell's router and
// the sign-in flows), percent-decoding, and query items. Strict: text with a character
// outside the URL set, a broken percent escape, a second "#", an unclosed IPv6 bracket or
// a port that is not digits is not a URL. Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quibex {

/// The pieces of a URL, as written (nothing decoded).
struct UrlParts {
  std::optional<std::string> scheme;    ///< before the first ":", when it is a scheme
  bool hasAuthority = false;            ///< "//" followed the scheme
  std::string host;                     ///< brackets of an IPv6 literal removed
  std::optional<std::string> portText;  ///< after the host's ":", digits only, may be empty
  std::string path;                     ///< may be empty
  std::optional<std::string> query;     ///< after "?", before "#"
};
[[nodiscard]] std::optional<UrlParts> splitUrl(std::string_view text);

/// Whether `text` is an http or https URL (the scheme in any case) with a host.
[[nodiscard]] bool isWebAddress(std::string_view text);

/// Each valid "%XX" replaced by its byte; anything else kept as it is ("+" stays "+").
[[nodiscard]] std::string percentDecode(std::string_view text);

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  ///< absent when the item has no "="
};
/// The items of a query ("a=1&b"), names and values percent-decoded; none for "", and an
/// empty item for each empty piece ("a&&b" has three).
[[nodiscard]] std::vector<QueryItem> splitQueryItems(std::string_view query);

}  // namespace quibex
