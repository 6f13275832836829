#include "base/quick_json.h"

#include <simdjson.h>

#include <cstdint>
#include <string>

namespace quibex {

namespace {

namespace dom = simdjson::dom;

// A text longer than this gets a parser of its own, so one huge text does not leave a
// thread holding buffers of its size.
constexpr std::size_t kKeptCapacity = 1u << 20;

struct ThreadReader {
  dom::parser parser;
  std::string padded;  // the text, followed by the padding simdjson reads ahead into
};

// Numbers keep the general parser's types: a non-negative integer is unsigned, a negative
// one signed, one with a fraction or an exponent a double (both parsers round correctly,
// so they agree on its value). simdjson refuses an integer past 64 bits, which the general
// parser would read as a double: such a text is handed back.
bool convert(dom::element element, Json& out, std::size_t depth, std::size_t maxDepth) {
  switch (element.type()) {
    case dom::element_type::OBJECT: {
      if (depth + 1 > maxDepth) return false;
      out = Json::object();
      auto& members = out.get_ref<Json::object_t&>();
      for (dom::key_value_pair field : dom::object(element)) {
        Json value;
        if (!convert(field.value, value, depth + 1, maxDepth)) return false;
        members[std::string(field.key)] = std::move(value);  // a repeated key: the last wins
      }
      return true;
    }
    case dom::element_type::ARRAY: {
      if (depth + 1 > maxDepth) return false;
      out = Json::array();
      auto& elements = out.get_ref<Json::array_t&>();
      for (dom::element item : dom::array(element)) {
        Json value;
        if (!convert(item, value, depth + 1, maxDepth)) return false;
        elements.push_back(std::move(value));
      }
      return true;
    }
    case dom::element_type::STRING:
      out = std::string(std::string_view(element));
      return true;
    case dom::element_type::INT64: {
      std::int64_t i = std::int64_t(element);
      if (i >= 0) {
        out = static_cast<std::uint64_t>(i);
      } else {
        out = i;
      }
      return true;
    }
    case dom::element_type::UINT64:
      out = std::uint64_t(element);
      return true;
    case dom::element_type::DOUBLE:
      out = double(element);
      return true;
    case dom::element_type::BOOL:
      out = bool(element);
      return true;
    case dom::element_type::NULL_VALUE:
      out = nullptr;
      return true;
  }
  return false;
}

std::optional<Json> readWith(dom::parser& parser, std::string& padded, std::string_view text,
                             std::size_t maxDepth) {
  padded.assign(text);
  padded.append(simdjson::SIMDJSON_PADDING, '\0');
  dom::element root;
  if (parser.parse(padded.data(), text.size(), /*realloc_if_needed=*/false).get(root))
    return std::nullopt;
  if (!root.is_object() && !root.is_array()) return std::nullopt;
  Json out;
  if (!convert(root, out, 0, maxDepth)) return std::nullopt;
  return out;
}

}  // namespace

tl::expected<Json, std::string> parseJsonQuickly(std::string_view text) {
  if (auto quick = readJsonQuickly(text)) return std::move(*quick);
  return parseJson(text);
}

std::optional<Json> readJsonQuickly(std::string_view text, std::size_t maxDepth) {
  if (text.size() > kKeptCapacity) {
    dom::parser parser;
    std::string padded;
    return readWith(parser, padded, text, maxDepth);
  }
  thread_local ThreadReader reader;
  return readWith(reader.parser, reader.padded, text, maxDepth);
}

}  // namespace quibex
