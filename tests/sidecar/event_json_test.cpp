#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/quick_json.h"
#include "sidecar/event_json.h"
#include "sidecar/server_event.h"
#include "sidecar/sidecar_output.h"

namespace quibex {
namespace {

// Equal values of equal JSON types all the way down: an integer is never a double (1 is
// not 1.0). Signed and unsigned integers of one value are the same number (the general
// parser alone reads "-0" as a signed zero; no reader of a value can tell).
bool identical(const Json& a, const Json& b) {
  auto integer = [](const Json& j) { return j.is_number_integer(); };  // signed or unsigned
  if (integer(a) && integer(b)) return a == b;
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

// Whatever the quick reader settles must be what the general parser makes of the line.
void expectAgreement(const std::string& line) {
  auto quick = readJsonQuickly(line);
  if (!quick) return;
  auto full = parseJson(line);
  ASSERT_TRUE(full.has_value()) << "the quick reader accepted invalid JSON: " << line;
  ASSERT_TRUE(identical(*quick, *full))
      << line << "\nquick: " << quick->dump() << "\nfull:  " << full->dump();
}

const ConfiguredPorts kPorts{4100, 4101};

// The event the general parser and the parsed-object decoder make of a line.
// Lines reach the classifier trimmed, and only one that opens an object is an event.
std::optional<ServerEvent> referenceEvent(const std::string& line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto json = parseJson(line);
  if (!json || !json->is_object()) return std::nullopt;
  auto type = getString(*json, "type");
  if (!type) return std::nullopt;
  return parseEvent(*type, *json, kPorts);
}

void expectSameEvent(const std::string& line) {
  auto got = SidecarOutput::classifyLine(line, kPorts);
  auto want = referenceEvent(line);
  ASSERT_EQ(got.has_value(), want.has_value()) << line;
  if (got) {
    ASSERT_TRUE(*got == *want) << line << "\ngot:  " << describeEvent(*got).dump()
                               << "\nwant: " << describeEvent(*want).dump();
  }
}

struct QuickCase {
  const char* name;
  std::string line;
  bool settled;  // read without the general parser
};

TEST(QuickJsonReader, AgreesWithTheGeneralParserOnTrickyLines) {
  const std::vector<QuickCase> cases = {
      {"plain", R"({"type":"READY","port":5000})", true},
      {"an array", R"([{"type":"READY"}])", true},
      {"escaped quotes", R"({"type":"ERROR","error":"say \"hi\" \\ \/ \b\f\n\r\t"})", true},
      {"type nested only", R"({"payload":{"type":"READY"},"list":[{"type":"STOPPED"}]})", true},
      {"duplicate keys, last wins", R"({"type":"READY","type":"STOPPED"})", true},
      {"duplicate keys, last not a string", R"({"type":"READY","type":7})", true},
      {"white space everywhere", "{ \"type\" :\t\"READY\" ,\r\n\"port\" : 1 }", true},
      {"unicode escape in the key", R"({"\u0074ype":"READY"})", true},
      {"upper-case hex escape", R"({"t\u0059pe":"\u00E9\u00e9"})", true},
      {"surrogate pair", R"({"type":"\ud83d\ude00"})", true},
      {"escaped NUL", R"({"type":"a\u0000b"})", true},
      {"raw non-ASCII", "{\"type\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}", true},
      {"integers at the edges",
       R"({"a":-9223372036854775808,"b":18446744073709551615,"c":-0,"d":0})", true},
      {"literals and empties", R"({"a":true,"b":false,"c":null,"d":{},"e":[],"f":""})", true},
      {"empty object", "{}", true},
      {"nested arrays", R"({"a":[[1,[2,[3]]],{"b":[true,null]}]})", true},
      {"fraction", R"({"a":1.5,"b":0.1,"c":-0.0,"d":1.0})", true},
      {"exponents", R"({"a":1e3,"b":-2.25E-7,"c":1e-400,"d":4.9e-324})", true},
      {"the most digits a double keeps",
       R"({"a":0.30000000000000004,"b":1.7976931348623157e308,"c":9007199254740993.0})", true},
      {"long string", "{\"a\":\"" + std::string(1000, 'x') + "\\n" + std::string(9, 'y') + "\"}",
       true},
      // Handed back: the general parser decides.
      {"below int64", R"({"a":-9223372036854775809})", false},
      {"beyond double", R"({"a":1e400})", false},
      {"a scalar document", R"("READY")", false},
      {"a fraction without digits", R"({"a":2.})", false},
      {"beyond uint64", R"({"a":18446744073709551616})", false},
      {"leading zero", R"({"a":01})", false},
      {"lone high surrogate", R"({"a":"\ud83d"})", false},
      {"lone low surrogate", R"({"a":"\ude00"})", false},
      {"high surrogate then a letter", R"({"a":"\ud83dx"})", false},
      {"bad escape", R"({"a":"\x41"})", false},
      {"short unicode escape", R"({"a":"\u12"})", false},
      {"raw control character", "{\"a\":\"x\ty\"}", false},
      {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}", false},
      {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}", false},
      {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}", false},
      {"trailing comma", R"({"a":1,})", false},
      {"missing colon", R"({"a" 1})", false},
      {"single quotes", "{'a':1}", false},
      {"unquoted key", "{a:1}", false},
      {"trailing garbage", R"({"a":1} x)", false},
      {"two objects", R"({"a":1}{"b":2})", false},
      {"unterminated string", R"({"a":"abc)", false},
      {"unterminated object", R"({"a":1)", false},
      {"truncated literal", R"({"a":tru})", false},
      {"capitalised literal", R"({"a":True})", false},
      {"a plus sign", R"({"a":+1})", false},
      {"a bare minus", R"({"a":-})", false},
      {"deeper than the quick reader goes",
       "{\"a\":" + std::string(kQuickJsonDepth, '[') + std::string(kQuickJsonDepth, ']') + "}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readJsonQuickly(c.line).has_value(), c.settled);
    expectAgreement(c.line);
  }
  // The deepest nesting it still reads itself.
  std::string deepest =
      std::string(kQuickJsonDepth - 1, '[') + std::string(kQuickJsonDepth - 1, ']');
  EXPECT_TRUE(readJsonQuickly("{\"a\":" + deepest + "}").has_value());
}

// Random damage to event-like lines: every line the quick reader still accepts must be
// accepted by the general parser with the same value, and give the same event.
TEST(QuickJsonReader, AgreesWithTheGeneralParserOnDamagedLines) {
  const std::vector<std::string> seeds = {
      R"({"type":"STATUS","isRunning":true,"clientCount":2,"certFingerprint":null})",
      R"({"type":"SYNC_STATUS","lastSyncTimestamp":1,"threadsCount":2,"skillsCount":3,)"
      R"("attachmentsCount":4,"hasSettings":true,"hasUIAssets":false,"hasAgentBundle":true})",
      R"({"type":"READY","port":5000,"httpsPort":5001,"relaySessionSecret":"abc"})",
      R"({"type":"MCP_SERVERS","servers":[{"name":"a","tools":["x","y"]},{"n":-12}]})",
      R"({"type":"NOTIFY_USER","title":"\u00e9\"q\"","body":"l1\nl2","x":[[],{}]})",
      "{\"type\":\"COMPUTER_USE_ACTION\",\"requestId\":\"r\",\"action\":{\"k\":\"caf\xC3\xA9\"}}",
  };
  const std::string alphabet = "{}[]\":,\\/ \t0123456789-+.eEtrufalsn\x01\x80\xC3\xA9\xED\xF0u";
  std::mt19937 rng(20261213);
  int settled = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      std::size_t at = rng() % line.size();
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          line[at] = c;
          break;
        case 1:
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          if (line.size() > 1) line.erase(at, 1);
      }
    }
    SCOPED_TRACE(line);
    expectAgreement(line);
    expectSameEvent(line);
    if (HasFatalFailure()) return;
    if (readJsonQuickly(line)) ++settled;
  }
  // The damage leaves a good share valid, so the comparison above really ran.
  EXPECT_GT(settled, 1000);
}

// Every shape of every event decodes from a line the way it decodes from the general
// parser's object.
TEST(EventLines, DecodeToTheEventsOfTheGeneralParser) {
  const std::vector<std::pair<std::string, bool>> lines = {
      // {line, settled by the quick reader}
      {R"({"type":"READY","port":5000,"httpsPort":5001,"relaySessionSecret":"s"})", true},
      {R"({"type":"READY","port":"5000","httpsPort":true,"relaySessionSecret":7})", true},
      {R"({"type":"READY","port":-1,"httpsPort":18446744073709551615})", true},
      {R"({"type":"READY","port":5000.0})", true},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":3,)"
       R"("httpsEnabled":true,"httpsPort":3848,"certFingerprint":"AB"})",
       true},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":3,)"
       R"("httpsEnabled":true,"httpsPort":null,"certFingerprint":null})",
       true},
      {R"({"type":"STATUS","isRunning":1,"extensionConnected":false,"clientCount":3,)"
       R"("httpsEnabled":true})",
       true},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":null,)"
       R"("httpsEnabled":true})",
       true},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":3})", true},
      {R"({"type":"STATUS","isRunning":true,"extensionConnected":false,"clientCount":3,)"
       R"("httpsEnabled":true,"httpsPort":"3848"})",
       true},
      {R"({"type":"STATUS","isRunning":true,"isRunning":false,"extensionConnected":false,)"
       R"("clientCount":3,"httpsEnabled":true})",
       true},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":1700000000000,"threadsCount":12,)"
       R"("skillsCount":3,"attachmentsCount":40,"hasSettings":true,"hasUIAssets":true,)"
       R"("hasAgentBundle":false,"uiAssetsVersion":"2.1.0","extensionBuild":"b7"})",
       true},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":-5,"threadsCount":12,"skillsCount":3,)"
       R"("attachmentsCount":40,"hasSettings":true,"hasUIAssets":true,"hasAgentBundle":"no"})",
       true},
      {R"({"type":"SYNC_STATUS","lastSyncTimestamp":9223372036854775808,"threadsCount":1,)"
       R"("skillsCount":3,"attachmentsCount":40,"hasSettings":true,"hasUIAssets":true,)"
       R"("hasAgentBundle":false})",
       true},
      {R"({"type":"NOTIFY_USER","title":"T\u00e9","body":"b\nc","threadId":"t1"})", true},
      {R"({"type":"NOTIFY_USER","title":5,"threadId":null})", true},
      {R"({"type":"ERROR","error":"boom"})", true},
      {R"({"type":"ERROR","error":false})", true},
      {R"({"type":"STOPPED","exitCode":3})", true},
      {R"({"type":"MCP_ALL_SERVERS_STOPPED"})", true},
      {R"({"type":"ACTIVATE_SAFARI","x":1})", true},
      {R"({"type":"MCP_SERVERS","servers":"none"})", true},
      {R"({"type":"MCP_SERVERS","servers":[{"id":"a","running":true,"pid":4}]})", true},
      {R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":null})", true},
      {R"({"type":"CLOSE_SAFARI_TABS","urlPatterns":["a.com",7]})", true},
      {R"({"type":"COMPUTER_USE_ACTION","requestId":"r","action":"click"})", true},
      {R"({"type":"COMPUTER_USE_ACTION","requestId":"r","action":{"k":[1,2]}})", true},
      {R"({"type":"SOMETHING_NEW","a":1})", true},
      {R"({"type":"","a":1})", true},
      {R"({"type":7})", true},
      {R"({"type":null})", true},
      {R"({"kind":"READY"})", true},
      {R"({"type":"READY","type":"STOPPED"})", true},
      {R"({"type":"READY","type":1})", true},
      {R"({"\u0074ype":"ERROR","error":"via an escaped key"})", true},
      {R"({})", true},
      {R"({"type":"READY",})", false},
  };
  for (const auto& [line, settled] : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(readJsonQuickly(line).has_value(), settled);
    expectAgreement(line);
    expectSameEvent(line);
  }
}

TEST(QuickCompactDump, GivesTheGeneralSerialisersBytes) {
  const std::vector<std::pair<const char*, Json>> cases = {
      {"plain object", Json::parse(R"({"b":1,"a":[true,false,null,-3,"x"]})")},
      {"escapes in values and keys",
       Json::parse(R"({"q\"k":"a\"b\\c\n\t\r\b\f\u0001\u001f\u007f/"})")},
      {"eight-byte runs with an escape inside", Json::parse(R"(["abcdefg\"hijklmnopq\\"])")},
      {"non-ASCII", Json::parse("{\"k\":\"caf\xC3\xA9 \xF0\x9F\x98\x80 long enough text\"}")},
      {"invalid UTF-8 built in code", Json{{"k", std::string("ab\xC3(cdefghijk")}}},
      {"numbers",
       Json::parse(R"([0,-0,1.5,-2.25e-7,1e300,18446744073709551615,-9223372036854775808,3.0])")},
      {"empties", Json::parse(R"({"a":{},"b":[],"c":""})")},
      {"a bare string", Json("x\ny")},
      {"nesting", Json::parse(R"([[[{"a":[{"b":{}}]}]]])")},
      {"a long plain string", Json{{"text", std::string(100 * 1024, 'x')}}},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(dumpCompactQuickly(value), dumpCompact(value));
  }
}

}  // namespace
}  // namespace quibex
