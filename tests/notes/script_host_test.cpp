// The scripting host on its own: what it refuses, and the language rules the composed
// scripts rely on.
#include "notes/script_host.h"

#include <gtest/gtest.h>

#include "fixture.h"

namespace quibex::notes {
namespace {

using namespace testing_support;

std::string run(Harness& h, const std::string& script) {
  auto r = h.host.run(script);
  return r ? "OK:" + *r : "ERR:" + r.error();
}

TEST(ScriptHost, RefusesWhatTheScriptsDoNotUse) {
  struct Row {
    const char* script;
    const char* error;  // the message must start with this
  } rows[] = {
      {"tell application \"Notes\"\n    do shell script \"rm -rf /\"\nend tell",
       "ERR:Syntax error on line 2: unsupported statement starting with \"do\"."},
      {"tell application \"Finder\"\n    return \"x\"\nend tell",
       "ERR:Unsupported application \"Finder\""},
      {"tell application \"Notes\"\n    return 1\n",
       "ERR:Syntax error on line 3: expected \"end tell\""},
      {"end tell", "ERR:Syntax error on line 1: \"end\" without a block"},
      {"set x to \"unterminated", "ERR:Syntax error on line 1: a string is not closed"},
      {"set x to \"a\\qb\"", "ERR:Syntax error on line 1: unknown escape \\q"},
      {"set x to 1 * 2", "ERR:Syntax error on line 1: unsupported character \"*\""},
      {"set x to \"a\" as integer", "ERR:Syntax error on line 1: expected \"string\""},
      {"return 1 -- comment", "ERR:Syntax error on line 1: expected the end of the line"},
      {"set x to 99999999999999999999", "ERR:Syntax error on line 1: the number"},
      {"set x to 9223372036854775808", "ERR:Syntax error on line 1: the number"},
      {"return notes", "ERR:Can’t get notes: it is only known inside a tell block"},
      {"return y", "ERR:The variable y is not defined."},
      {"tell application \"Notes\"\n    set body of account \"iCloud\" to \"x\"\nend tell",
       "ERR:Notes got an error: Can’t set body of account \"iCloud\"."},
      {"tell application \"Notes\"\n    delete folder \"Notes\"\nend tell",
       "ERR:Notes got an error: Can’t delete folder \"Notes\" of account \"iCloud\"."},
      {"tell application \"Notes\"\n    return name of container of account \"iCloud\"\nend tell",
       "ERR:Notes got an error: Can’t get container of account \"iCloud\"."},
      {"set x to 1 & \"a\"", "ERR:Can’t join 1 and \"a\""},
      {"if \"a\" then exit repeat", "ERR:Can’t make \"a\" into type boolean."},
      {"tell application \"Notes\"\n    set n to make new note at note \"Ideas\" with properties "
       "{name:\"x\"}\nend tell",
       "ERR:Notes got an error: Can’t make a new note at note id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    Harness h;
    auto before = snapshot(h.dir.path());
    std::string got = "unset";
    got = run(h, row.script);
    EXPECT_EQ(got.rfind(row.error, 0), 0u) << got;
    EXPECT_EQ(snapshot(h.dir.path()), before);
  }
}

TEST(ScriptHost, LanguageRules) {
  struct Row {
    const char* script;
    const char* result;
  } rows[] = {
      // try swallows the failure and carries on after "end try".
      {"set a to \"before\"\ntry\n    set a to b\n    set a to \"unreached\"\nend try\nreturn a",
       "OK:before"},
      // exit repeat leaves only the innermost loop.
      {"tell application \"Notes\"\n    set c to 0\n    repeat with acct in accounts\n"
       "        repeat with n in notes of acct\n            set c to c + 1\n"
       "            if c >= 1 then exit repeat\n        end repeat\n    end repeat\n"
       "    return c\nend tell",
       "OK:2"},
      {"return (\"ÄBC\" contains \"äb\") as string", "OK:true"},
      {"if \"Über\" contains \"ÜB\" then return \"yes\"", "OK:yes"},
      {"if \"ab\" is \"AB\" then return \"same\"", "OK:same"},
      {"if -2 >= -1 then return \"no\"\nreturn \"fine\"", "OK:fine"},
      {"return \"a\" & 1 + 2 & \"\\n\\t\\\\\\\"\"", "OK:a3\n\t\\\""},
      {"return 5", "OK:5"},
      {"if -9223372036854775808 >= 9223372036854775807 then return 1\nreturn 0", "OK:0"},
      {"set x to \"no return value\"", "OK:"},
      {"tell application \"Notes\"\n    return id of folder \"work\"\nend tell",
       "OK:leafquill://folder/iCloud/Work"},
      {"tell application \"Notes\"\n    return name of container of container of note "
       "\"Old milk recipe\"\nend tell",
       "OK:Local"},
      {"tell application \"Notes\"\n    return modification date of note \"Ideas\" as string\n"
       "end tell",
       "OK:D2025-01-02T10:00:00.000Z"},
      {"tell application \"Notes\"\n    return \"\" & creation date of note \"Standup\"\nend tell",
       "OK:D2025-01-02T10:00:00.000Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    Harness h;
    EXPECT_EQ(run(h, row.script), row.result);
  }
}

TEST(ScriptHost, AFailingScriptKeepsWhatItDidBeforeTheFailingLine) {
  Harness h;
  std::string got = run(h,
                        "tell application \"Notes\"\n"
                        "    set n to note \"Ideas\"\n"
                        "    set body of n to \"changed\"\n"
                        "    set m to note \"Missing\"\n"
                        "end tell");
  EXPECT_EQ(got, "ERR:Notes got an error: Can’t get note \"Missing\".");
  EXPECT_EQ(h.readNote("iCloud/Notes/N2.html")->body, "changed");
}

TEST(ScriptHost, ReadingScriptsTakeNoLockAndWriteNothing) {
  Harness h(std::vector<FixtureNote>{});
  EXPECT_EQ(run(h, "tell application \"Notes\"\n    return name of account \"iCloud\"\nend tell"),
            "OK:iCloud");
  // The default account exists before anything was written, and nothing was created.
  EXPECT_TRUE(std::filesystem::is_empty(h.dir.path()));
}

}  // namespace
}  // namespace quibex::notes
