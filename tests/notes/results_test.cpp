// Result parsing, the printed JSON form and argument decoding.
#include "notes/results.h"

#include <gtest/gtest.h>

#include "notes/arguments.h"

namespace quibex::notes {
namespace {

TEST(OutputJson, CompactSortedWithEscapedSlashes) {
  NoteOutput n{"a/b", "x", std::nullopt, "p", "f", std::nullopt, std::nullopt, "d"};
  EXPECT_EQ(outputJSON(toJson(n)),
            R"({"folder":"f","id":"a\/b","modificationDate":"d","name":"x","plaintext":"p"})"
            "\n");
  EXPECT_EQ(outputJSON(toJson(SuccessOutput{"Note created", std::nullopt})),
            R"({"message":"Note created","success":true})"
            "\n");
  EXPECT_EQ(outputJSON(errorJson("line\n\"q\" </x>")), R"({"error":"line\n\"q\" <\/x>"})"
                                                       "\n");
  EXPECT_EQ(outputJSON(toJson(std::vector<AccountOutput>{})), "[]\n");
}

TEST(ResultParsing, ListingThresholds) {
  // Records of 3, 5 and 7 fields; blank lines dropped.
  const std::string three = "i|||n|||a\n";
  const std::string five = "i|||n|||d|||f|||a\n";
  const std::string four = "i|||n|||d|||f||\n";  // 12 pieces: no account
  EXPECT_EQ(parseAccounts("a|||A\n\nshort\n").size(), 1u);
  ASSERT_EQ(parseFolders(three + "i|||n\n").size(), 1u);
  EXPECT_EQ(parseFolders("i|||n|||\n")[0].account, "");  // kept even when empty

  ASSERT_EQ(parseNoteList(five + four).size(), 2u);
  EXPECT_EQ(parseNoteList(five)[0].account, "a");
  EXPECT_FALSE(parseNoteList(four)[0].account);
  EXPECT_EQ(parseNoteList(three).size(), 0u);  // list-notes needs 12 pieces
  EXPECT_EQ(parseNoteList("i|||n|||d|||f\n").size(), 0u);

  auto searched = parseSearchResults(three);  // search-notes needs only 7
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].modificationDate, "a");
  EXPECT_FALSE(searched[0].folder);
  EXPECT_EQ(parseSearchResults("i|||n\n").size(), 0u);
  EXPECT_FALSE(parseNoteList("i|||n||||||f|||\n")[0].modificationDate);
}

TEST(ResultParsing, SingleNote) {
  const std::string full = "id|||name|||line1\nline2|||mod|||made|||folder|||acct";
  auto text = parseSingleNote(full, "text");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->plaintext, "line1\nline2");
  EXPECT_FALSE(text->body);
  EXPECT_EQ(text->account, "acct");
  EXPECT_EQ(parseSingleNote(full, "html")->body, "line1\nline2");
  auto other = parseSingleNote(full, "md");
  EXPECT_FALSE(other->body);
  EXPECT_FALSE(other->plaintext);
  auto emptyContent = parseSingleNote("id|||name||||||mod|||made|||folder", "text");
  ASSERT_TRUE(emptyContent);
  EXPECT_EQ(emptyContent->plaintext, "");  // kept even when empty
  EXPECT_FALSE(emptyContent->account);
  EXPECT_FALSE(parseSingleNote("", "text"));
  EXPECT_FALSE(parseSingleNote("id|||name|||c|||m|||c", "text"));  // 13 pieces
}

TEST(ArgumentDecoding, DefaultsNullsAndFailures) {
  auto notes = decodeListNotesArgs(R"({"account":null,"limit":2.0,"other":[1]})");
  ASSERT_TRUE(notes);
  EXPECT_FALSE(notes->account);
  EXPECT_EQ(notes->limit, 2);
  EXPECT_EQ(decodeListNotesArgs("{}")->limit, 50);
  EXPECT_EQ(decodeSearchNotesArgs(R"({"query":"q"})")->limit, 20);
  EXPECT_EQ(decodeGetNoteArgs("{}")->format, "text");
  EXPECT_EQ(decodeCreateNoteArgs(R"({"title":"t","folder":"F"})", "iCloud")->account, "iCloud");
  EXPECT_EQ(decodeMoveNoteArgs(R"({"targetFolder":"F"})", "Mine")->targetAccount, "Mine");

  struct Row {
    const char* json;
    const char* error;
  } rows[] = {
      {R"({"limit":2.5})",
       "Expected an integer for the key \"limit\" but found a number that is "
       "not a 64-bit integer."},
      {R"({"limit":true})", "Expected an integer for the key \"limit\" but found boolean."},
      {R"({"account":5})", "Expected a string for the key \"account\" but found a number."},
      {R"({"limit":1e30})",
       "Expected an integer for the key \"limit\" but found a number that "
       "is not a 64-bit integer."},
      {"\"text\"", "Expected a JSON object but found string."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.json);
    auto decoded = decodeListNotesArgs(r.json);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), r.error);
  }
  auto broken = decodeListNotesArgs("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("The given data was not valid JSON. ", 0), 0u);
  EXPECT_FALSE(decodeAppendNoteArgs(R"({"name":"n","content":null})"));
}

}  // namespace
}  // namespace quibex::notes
