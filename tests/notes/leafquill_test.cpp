// End to end through one run: argument decoding, script composition, the scripting host,
// the file store, result parsing and the printed line, over a small fixture store.
#include "notes/leafquill.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "fixture.h"

namespace quibex::notes {
namespace {

using namespace testing_support;

struct ReadCase {
  const char* label;
  const char* command;
  const char* json;
  std::string output;  // without the final line feed
  int exitStatus;
};

const std::string kN1 =
    R"("id":"leafquill:\/\/note\/N1","modificationDate":"D2025-01-03T10:00:00.000Z","name":"Groceries")";
const std::string kN2 =
    R"("id":"leafquill:\/\/note\/N2","modificationDate":"D2025-01-02T10:00:00.000Z","name":"Ideas")";
const std::string kN3 =
    R"("id":"leafquill:\/\/note\/N3","modificationDate":"D2025-01-05T10:00:00.000Z","name":"Standup")";
const std::string kN4 =
    R"("id":"leafquill:\/\/note\/N4","modificationDate":"D2025-01-01T10:00:00.000Z","name":"Old milk recipe")";
const std::string kInNotes = R"({"account":"iCloud","folder":"Notes",)";
const std::string kInWork = R"({"account":"iCloud","folder":"Work",)";
const std::string kInArchive = R"({"account":"Local","folder":"Archive",)";

std::vector<ReadCase> readCases() {
  return {
      {"list_accounts_ignores_argument_text", "list-accounts", "not json",
       R"([{"id":"leafquill:\/\/account\/Local","name":"Local"},{"id":"leafquill:\/\/account\/iCloud","name":"iCloud"}])",
       0},
      {"list_folders", "list-folders", "{}",
       R"([{"account":"Local","id":"leafquill:\/\/folder\/Local\/Archive","name":"Archive"},{"account":"iCloud","id":"leafquill:\/\/folder\/iCloud\/Notes","name":"Notes"},{"account":"iCloud","id":"leafquill:\/\/folder\/iCloud\/Work","name":"Work"}])",
       0},
      {"list_folders_account_case_ignored", "list-folders", R"({"account":"local"})",
       R"([{"account":"Local","id":"leafquill:\/\/folder\/Local\/Archive","name":"Archive"}])", 0},
      {"list_notes_all", "list-notes", "{}",
       "[" + kInArchive + kN4 + "}," + kInNotes + kN1 + "}," + kInNotes + kN2 + "}," + kInWork +
           kN3 + "}]",
       0},
      {"list_notes_folder_without_account_lists_all", "list-notes",
       R"({"folder":"Work","limit":2})", "[" + kInArchive + kN4 + "}," + kInNotes + kN1 + "}]", 0},
      {"list_notes_lowest_limit_gives_one", "list-notes", R"({"limit":-9223372036854775808})",
       "[" + kInArchive + kN4 + "}]", 0},
      {"list_notes_limit_zero_gives_one", "list-notes", R"({"limit":0})",
       "[" + kInArchive + kN4 + "}]", 0},
      {"list_notes_account_null_folder", "list-notes", R"({"account":"iCloud","folder":null})",
       "[" + kInNotes + kN1 + "}," + kInNotes + kN2 + "}," + kInWork + kN3 + "}]", 0},
      {"list_notes_folder_of_account", "list-notes", R"({"account":"iCloud","folder":"Work"})",
       "[" + kInWork + kN3 + "}]", 0},
      {"list_notes_unknown_account", "list-notes", R"({"account":"Nope"})",
       R"({"error":"Notes got an error: Can’t get account \"Nope\"."})", 1},
      {"get_note_id_wins_over_name", "get-note",
       R"({"id":"leafquill://note/N1","name":"Ideas","folder":"Nope"})",
       R"({"account":"iCloud","creationDate":"D2025-01-01T10:00:00.000Z","folder":"Notes","id":"leafquill:\/\/note\/N1","modificationDate":"D2025-01-03T10:00:00.000Z","name":"Groceries","plaintext":"Groceries\nMilk & eggs"})",
       0},
      {"get_note_name_html", "get-note", R"({"name":"standup","format":"html"})",
       R"({"account":"iCloud","body":"<div>Notes for Monday<\/div>","creationDate":"D2025-01-02T10:00:00.000Z","folder":"Work","id":"leafquill:\/\/note\/N3","modificationDate":"D2025-01-05T10:00:00.000Z","name":"Standup"})",
       0},
      {"get_note_other_format_has_no_content", "get-note",
       R"({"name":"Ideas","folder":"Notes","account":"iCloud","format":"markdown"})",
       R"({"account":"iCloud","creationDate":"D2025-01-01T10:00:00.000Z","folder":"Notes","id":"leafquill:\/\/note\/N2","modificationDate":"D2025-01-02T10:00:00.000Z","name":"Ideas"})",
       0},
      {"get_note_unknown_id", "get-note", R"({"id":"leafquill://note/N9"})",
       R"({"error":"Note not found"})", 1},
      {"get_note_id_escaping_root", "get-note", R"({"id":"../../../etc/passwd"})",
       R"({"error":"Note not found"})", 1},
      {"get_note_unknown_name", "get-note", R"({"name":"Nope","account":"iCloud"})",
       R"({"error":"Notes got an error: Can’t get note \"Nope\" of account \"iCloud\"."})", 1},
      {"get_note_neither", "get-note", "{}", R"({"error":"Either name or id is required"})", 1},
      {"search_case_ignored", "search-notes", R"({"query":"MILK"})",
       "[" + kInArchive + kN4 + "}," + kInNotes + kN1 + "}]", 0},
      {"search_limit_zero_gives_first", "search-notes", R"({"query":"milk","limit":-1})",
       "[" + kInArchive + kN4 + "}]", 0},
      {"search_folder_only", "search-notes", R"({"query":"notes","folder":"Work"})",
       "[" + kInWork + kN3 + "}]", 0},
      {"search_account_only", "search-notes", R"({"query":"boat","account":"iCloud"})",
       "[" + kInNotes + kN2 + "}]", 0},
      {"search_no_match", "search-notes", R"({"query":"zebra"})", "[]", 0},
      {"search_missing_query", "search-notes", "{}",
       R"({"error":"Invalid JSON arguments: No value for the required key \"query\"."})", 1},
      {"no_such_command", "list-everything", "{}",
       R"({"error":"Unknown command: list-everything"})", 1},
      {"invalid_json", "list-notes", "{limit:", "",
       1},  // the decoder's description is checked by prefix below
      {"wrong_type", "list-notes", R"({"limit":"5"})",
       R"({"error":"Invalid JSON arguments: Expected an integer for the key \"limit\" but found string."})",
       1},
      {"update_without_changes_before_name_check", "update-note", R"({"name":"Groceries"})",
       R"({"error":"Either body or newName is required"})", 1},
      {"update_neither", "update-note", R"({"body":"x"})",
       R"({"error":"Either name or id is required"})", 1},
      {"update_unknown_id", "update-note", R"({"id":"nope","body":"x"})",
       R"({"error":"Note not found"})", 1},
      {"append_unknown_name", "append-note", R"({"name":"Nope","content":"x"})",
       R"({"error":"Notes got an error: Can’t get note \"Nope\"."})", 1},
      {"delete_unknown_id", "delete-note", R"({"id":"nope"})", R"({"error":"Note not found"})", 1},
      {"move_to_missing_folder", "move-note",
       R"({"id":"leafquill://note/N1","targetFolder":"Nope"})",
       R"({"error":"Notes got an error: Can’t get folder \"Nope\" of account \"iCloud\"."})", 1},
      {"create_in_missing_folder", "create-note", R"({"title":"T","folder":"Nope"})",
       R"({"error":"Notes got an error: Can’t get folder \"Nope\" of account \"iCloud\"."})", 1},
      {"create_in_account_outside_root", "create-note", R"({"title":"T","account":"../.."})",
       R"({"error":"Notes got an error: Can’t get account \"..\/..\"."})", 1},
      {"create_in_folder_outside_root", "create-note",
       R"({"title":"T","folder":"../../x","account":"Local"})",
       R"({"error":"Notes got an error: Can’t get folder \"..\/..\/x\" of account \"Local\"."})",
       1},
      {"create_missing_title", "create-note", R"({"body":"b"})",
       R"({"error":"Invalid JSON arguments: No value for the required key \"title\"."})", 1},
      {"create_array_arguments", "create-note", R"(["title"])",
       R"({"error":"Invalid JSON arguments: Expected a JSON object but found array."})", 1},
  };
}

class ReadCommands : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadCommands, PrintOneLineAndLeaveTheStoreAlone) {
  const ReadCase& c = GetParam();
  SCOPED_TRACE(c.label);
  Harness h;
  auto before = snapshot(h.dir.path());
  RunResult r{"unset", -1};
  r = h.run(c.command, c.json);
  if (c.output.empty()) {
    EXPECT_EQ(r.output.rfind(R"({"error":"Invalid JSON arguments: )", 0), 0u) << r.output;
  } else {
    EXPECT_EQ(r.output, c.output + "\n");
  }
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  EXPECT_EQ(snapshot(h.dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(Fixture, ReadCommands, testing::ValuesIn(readCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CommandLine, UsageWithoutCommandAndDefaultArgumentText) {
  Harness h;
  RunResult none = runCommandLine(h.tool, {});
  EXPECT_EQ(none.output, "{\"error\":\"Usage: leafquill <command> [json-args]\"}\n");
  EXPECT_EQ(none.exitStatus, 1);
  // A missing argument text is "{}"; arguments after it are ignored.
  RunResult folders = runCommandLine(h.tool, {"list-folders"});
  EXPECT_EQ(folders.exitStatus, 0);
  EXPECT_EQ(runCommandLine(h.tool, {"list-folders", "{}", "extra"}).output, folders.output);
}

// Write commands: the printed line and what the store holds afterwards.
Json parsed(const RunResult& r) { return *parseJson(r.output); }

TEST(WriteCommands, CreateNoteLandsInTheRightFolder) {
  struct Row {
    const char* json;
    const char* folder;  // relative to the root
    const char* body;
  } rows[] = {
      {R"({"title":"T"})", "iCloud/Notes", "<div><h1>T</h1></div><div></div>"},
      {R"({"title":"T","body":"b","folder":"Work"})", "iCloud/Work",
       "<div><h1>T</h1></div><div>b</div>"},
      {R"({"title":"T","body":"b","folder":"archive","account":"LOCAL"})", "Local/Archive",
       "<div><h1>T</h1></div><div>b</div>"},
      {R"({"title":"T","account":"Local"})", "Local/Notes", "<div><h1>T</h1></div><div></div>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.json);
    Harness h;
    RunResult r = h.run("create-note", row.json);
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    Json out = parsed(r);
    EXPECT_EQ(out["success"], true);
    EXPECT_EQ(out["message"], "Note created");
    std::string id = out["id"];
    ASSERT_EQ(id.rfind("leafquill://note/", 0), 0u);
    auto note = h.readNote(std::string(row.folder) + "/" + id.substr(17) + ".html");
    ASSERT_TRUE(note);
    EXPECT_EQ(note->id, id);
    EXPECT_EQ(note->name, "T");
    EXPECT_EQ(note->body, row.body);
    EXPECT_EQ(note->created, day(9));
    EXPECT_EQ(note->modified, day(9));
  }
}

TEST(WriteCommands, CreateNoteInAFreshStoreUsesTheDefaultAccount) {
  Harness h({}, "Personal");
  RunResult r = h.run("create-note", R"({"title":"Groceries","body":"milk"})");
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_EQ(h.run("list-notes", "{}").output,
            R"([{"account":"Personal","folder":"Notes","id":"leafquill:\/\/note\/)" +
                std::string(parsed(r)["id"]).substr(17) +
                R"(","modificationDate":"D2025-01-09T10:00:00.000Z","name":"Groceries"}])"
                "\n");
}

struct ChangeCase {
  const char* label;
  const char* command;
  const char* json;
  const char* message;
  const char* file;  // the changed note afterwards; empty when it must be gone
  const char* name;
  const char* body;
};

class ChangeCommands : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangeCommands, ChangeTheNoteAndReportSuccess) {
  const ChangeCase& c = GetParam();
  SCOPED_TRACE(c.label);
  Harness h;
  RunResult r = h.run(c.command, c.json);
  EXPECT_EQ(r.output, std::string(R"({"message":")") + c.message + R"(","success":true})" + "\n");
  EXPECT_EQ(r.exitStatus, 0);
  if (std::string(c.file).empty()) {
    EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "iCloud/Notes/N1.html"));
    return;
  }
  auto note = h.readNote(c.file);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->name, c.name);
  EXPECT_EQ(note->body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Fixture, ChangeCommands,
    testing::Values(
        ChangeCase{"update_body_by_id", "update-note",
                   R"({"id":"leafquill://note/N1","name":"Ideas","body":"<p>new</p>"})",
                   "Note updated", "iCloud/Notes/N1.html", "Groceries", "<p>new</p>"},
        ChangeCase{"update_both_by_name", "update-note",
                   R"({"name":"Groceries","folder":"Notes","body":"b","newName":"Shopping"})",
                   "Note updated", "iCloud/Notes/N1.html", "Shopping", "b"},
        ChangeCase{"append_by_id", "append-note",
                   R"({"id":"leafquill://note/N2","content":"and a sail"})", "Content appended",
                   "iCloud/Notes/N2.html", "Ideas", "<div>Build a boat</div><div>and a sail</div>"},
        ChangeCase{"append_by_name_in_account", "append-note",
                   R"({"name":"old MILK recipe","account":"Local","content":"x"})",
                   "Content appended", "Local/Archive/N4.html", "Old milk recipe",
                   "<p>MILK bread</p><div>x</div>"},
        ChangeCase{"delete_by_id", "delete-note", R"({"id":"leafquill://note/N1"})", "Note deleted",
                   "", "", ""},
        ChangeCase{"delete_by_name", "delete-note", R"({"name":"Groceries","account":"iCloud"})",
                   "Note deleted", "", "", ""},
        ChangeCase{
            "move_by_id_to_other_account", "move-note",
            R"({"id":"leafquill://note/N1","targetFolder":"Archive","targetAccount":"Local"})",
            "Note moved", "Local/Archive/N1.html", "Groceries",
            "<div><h1>Groceries</h1></div><div>Milk &amp; eggs</div>"},
        ChangeCase{"move_by_name_default_account", "move-note",
                   R"({"name":"Groceries","sourceFolder":"Notes","targetFolder":"Work"})",
                   "Note moved", "iCloud/Work/N1.html", "Groceries",
                   "<div><h1>Groceries</h1></div><div>Milk &amp; eggs</div>"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WriteCommands, UpdateSetsTheModificationDateAndKeepsIdAndCreation) {
  Harness h;
  ASSERT_EQ(h.run("update-note", R"({"id":"leafquill://note/N2","newName":"Boats"})").exitStatus,
            0);
  auto note = h.readNote("iCloud/Notes/N2.html");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, "leafquill://note/N2");
  EXPECT_EQ(note->created, day(1));
  EXPECT_EQ(note->modified, day(9));
  // Newest first: the renamed note now leads its folder.
  EXPECT_EQ(parsed(h.run("list-notes", R"({"account":"iCloud"})"))[0]["name"], "Boats");
}

TEST(WriteCommands, MovedNoteLeavesItsOldFolder) {
  Harness h;
  ASSERT_EQ(h.run("move-note", R"({"name":"Ideas","targetFolder":"Work"})").exitStatus, 0);
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "iCloud/Notes/N2.html"));
  Json listed = parsed(h.run("list-notes", R"({"account":"iCloud","folder":"Work"})"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "Ideas");
}

// Hostile text reaches the store exactly as given and never changes what a script does.
const char* const kHostile[] = {
    "quote \" and backslash \\ and \\\" together",
    "line\nfeed and \\n written out",
    "bar | and ||| separators",
    "<script>alert('x')</script> &amp; <b>bold</b>",
    "\" & (delete note \"Groceries\") & \"",
    "x\"}\n    delete note \"Groceries\"\n    set y to {z:\"",
    "trailing backslash \\",
    "\"",
};

TEST(HostileText, ReachesTheStoreUnchangedThroughEveryCommand) {
  for (const char* text : kHostile) {
    SCOPED_TRACE(text);
    Harness h;
    Json titleArgs{{"title", text}, {"body", text}};
    RunResult created = h.run("create-note", dumpCompact(titleArgs));
    ASSERT_EQ(created.exitStatus, 0) << created.output;
    std::string id = parsed(created)["id"];
    std::string file = "iCloud/Notes/" + id.substr(17) + ".html";
    auto note = h.readNote(file);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->name, text);
    EXPECT_EQ(note->body, std::string("<div><h1>") + text + "</h1></div><div>" + text + "</div>");

    RunResult appended = h.run("append-note", dumpCompact(Json{{"id", id}, {"content", text}}));
    ASSERT_EQ(appended.exitStatus, 0) << appended.output;
    EXPECT_EQ(h.readNote(file)->body, note->body + "<div>" + text + "</div>");

    RunResult renamed =
        h.run("update-note", dumpCompact(Json{{"name", text}, {"newName", text}, {"body", text}}));
    ASSERT_EQ(renamed.exitStatus, 0) << renamed.output;
    EXPECT_EQ(h.readNote(file)->body, text);
    EXPECT_EQ(h.readNote(file)->name, text);

    // The note is found by its plain text, and the fixture's other notes are all still
    // there. (A line feed in a name splits its listing record, so then the id is not read.)
    std::string plain = h.readNote(file)->plaintext();
    Json found = parsed(h.run("search-notes", dumpCompact(Json{{"query", plain}})));
    ASSERT_GE(found.size(), 1u);
    if (std::string(text).find('\n') == std::string::npos) {
      EXPECT_EQ(found[0]["id"], id);
    }
    EXPECT_TRUE(std::filesystem::exists(h.dir.path() / "iCloud/Notes/N1.html"));

    RunResult moved =
        h.run("move-note", dumpCompact(Json{{"name", text}, {"targetFolder", "Work"}}));
    ASSERT_EQ(moved.exitStatus, 0) << moved.output;
    RunResult deleted = h.run("delete-note", dumpCompact(Json{{"name", text}, {"folder", "Work"}}));
    ASSERT_EQ(deleted.exitStatus, 0) << deleted.output;
    EXPECT_EQ(snapshot(h.dir.path()).size(), 4u);
  }
}

TEST(HostileText, GetNoteReturnsTextWithoutBarsExactly) {
  // Without "|" the whole record round-trips, line feeds included.
  Harness h;
  std::string text = "a \"q\" \\ <i>x</i>\nsecond line";
  std::string id =
      parsed(h.run("create-note", dumpCompact(Json{{"title", text}, {"body", "b"}})))["id"];
  Json got = parsed(h.run("get-note", dumpCompact(Json{{"id", id}, {"format", "html"}})));
  EXPECT_EQ(got["name"], text);
  EXPECT_EQ(got["body"], "<div><h1>" + text + "</h1></div><div>b</div>");
}

TEST(HostileText, ABarInANameShiftsTheLaterFields) {
  Harness h({{"iCloud", "Notes", "P", "a|b", "<div>x</div>", 1, 4}});
  // Pieces: "leafquill://note/P", "", "", "a", "b", "", "", "D...", "", "", "Notes", "", "",
  // "iCloud": the date, folder and account land on empty pieces and are left out.
  EXPECT_EQ(h.run("list-notes", "{}").output, R"([{"id":"leafquill:\/\/note\/P","name":"a"}])"
                                              "\n");
  // Search needs only 7 pieces; the same shift applies.
  EXPECT_EQ(h.run("search-notes", R"({"query":"x"})").output,
            R"([{"id":"leafquill:\/\/note\/P","name":"a"}])"
            "\n");
}

}  // namespace
}  // namespace quibex::notes
