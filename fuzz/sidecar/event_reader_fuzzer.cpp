// Differential fuzzer for the sidecar event reader: the input is one line of sidecar
// output. The quick reader (simdjson) and the general parser must agree on it: whatever
// the quick reader settles, the general parser accepts with the same value, and the event
// the host makes of the line is the event the general parser's object gives. Any
// disagreement aborts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/quick_json.h"
#include "sidecar/server_event.h"
#include "sidecar/sidecar_output.h"

using namespace quibex;

namespace {

// Equal values of equal JSON types all the way down: an integer is never a double.
// Signed and unsigned integers of one value are the same number.
bool identical(const Json& a, const Json& b) {
  if (a.is_number_integer() && b.is_number_integer()) return a == b;
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
      if (i.key() != j.key() || !identical(*i, *j)) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
      if (!identical(a[k], b[k])) return false;
    return true;
  }
  if (a.is_number_float()) {
    double x = a.get<double>(), y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  return a == b;
}

const ConfiguredPorts kPorts{4100, 4101};

std::optional<ServerEvent> referenceEvent(std::string_view line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto json = parseJson(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto type = getString(*json, "type");
  if (!type) return std::nullopt;
  return parseEvent(*type, *json, kPorts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto quick = readJsonQuickly(line)) {
    auto full = parseJson(line);
    if (!full || !identical(*quick, *full)) std::abort();
  }
  auto got = SidecarOutput::classifyLine(line, kPorts);
  auto want = referenceEvent(line);
  if (got.has_value() != want.has_value()) std::abort();
  if (got && !(*got == *want)) std::abort();
  return 0;
}
