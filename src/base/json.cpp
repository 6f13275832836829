#include "base/json.h"

#include <cmath>

namespace quibex {

tl::expected<Json, std::string> parseJson(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return tl::unexpected(std::string("invalid JSON"));
  return value;
}

std::string dumpCompact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string toolOutputLine(const Json& value) {
  // Object members are kept sorted by the JSON type itself. In compact output a slash can
  // only occur inside a string, so escaping every one is exact.
  std::string compact = dumpCompact(value);
  std::string out;
  out.reserve(compact.size() + 8);
  for (char c : compact) {
    if (c == '/') out += '\\';
    out += c;
  }
  out += '\n';
  return out;
}

namespace {
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  return &*it;
}
}  // namespace

std::optional<std::string> getString(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<std::int64_t> asInt(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
    // 2^63 itself is out of range; everything strictly below converts exactly.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::int64_t> getInt(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m) return std::nullopt;
  return asInt(*m);
}

std::optional<double> getNumber(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  if (!m || !m->is_number()) return std::nullopt;
  return m->get<double>();
}

const Json* getObject(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return (m && m->is_object()) ? m : nullptr;
}

const Json* getArray(const Json& object, std::string_view key) {
  const Json* m = member(object, key);
  return (m && m->is_array()) ? m : nullptr;
}

}  // namespace quibex
