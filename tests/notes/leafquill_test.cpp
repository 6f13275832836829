// End to end through one run: argument decoding, script composition, the scripting host,
// the file store, result parsing and the printed line, over a small fixture store.
#include "notes/leafquill.h"

#include <gtest/gtest.h>

#include <functional>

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

// Notes written by hand carry no id of their own: each gets one from its place, so two
// files of the same name in two folders, or two names that differ only in case, are
// never taken for each other by a command that finds its note by id.
//   iCloud/Notes/todo.html  "Notes todo"  (found first when ids collide)
//   iCloud/Work/todo.html   "Work todo"
//   iCloud/Notes/plan.html  "lower plan"  (newer, so listed before Plan.html)
//   iCloud/Notes/Plan.html  "Upper plan"
struct HandWritten {
  HandWritten() : h(std::vector<FixtureNote>{}) {
    writeHandWritten(h.dir.path(), "iCloud/Notes/todo.html", "<div>Notes todo</div>", 3);
    writeHandWritten(h.dir.path(), "iCloud/Work/todo.html", "<div>Work todo</div>", 4);
    writeHandWritten(h.dir.path(), "iCloud/Notes/plan.html", "<div>lower plan</div>", 6);
    writeHandWritten(h.dir.path(), "iCloud/Notes/Plan.html", "<div>Upper plan</div>", 5);
    std::filesystem::create_directories(h.dir.path() / "Local" / "Archive");
  }
  Harness h;
};

constexpr const char* kWorkTodo = "leafquill://note/iCloud/Work/todo";
constexpr const char* kUpperPlan = "leafquill://note/iCloud/Notes/Plan";

TEST(HandWrittenIds, ListedIdsNameTheirPlace) {
  HandWritten f;
  Json listed = parsed(f.h.run("list-notes", "{}"));
  std::vector<std::string> ids;
  for (const Json& n : listed) ids.push_back(n["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"leafquill://note/iCloud/Notes/plan", kUpperPlan,
                                           "leafquill://note/iCloud/Notes/todo", kWorkTodo}));
  // Every part is escaped, so no name can pass for a separator or another place.
  Harness odd(std::vector<FixtureNote>{});
  writeHandWritten(odd.dir.path(), "Büro/Ideas & plans/50% off|sale.html", "<div>x</div>", 1);
  EXPECT_EQ(parsed(odd.run("list-notes", "{}"))[0]["id"],
            "leafquill://note/B%C3%BCro/Ideas%20%26%20plans/50%25%20off%7Csale");
}

TEST(HandWrittenIds, DeleteByAListedIdRemovesThatNoteOnly) {
  const char* files[] = {"iCloud/Notes/plan.html", "iCloud/Notes/Plan.html",
                         "iCloud/Notes/todo.html", "iCloud/Work/todo.html"};
  for (size_t i = 0; i < std::size(files); ++i) {
    SCOPED_TRACE(files[i]);
    HandWritten f;
    auto before = snapshot(f.h.dir.path());
    Json listed = parsed(f.h.run("list-notes", "{}"));
    ASSERT_EQ(listed.size(), std::size(files));
    RunResult r = f.h.run("delete-note", dumpCompact(Json{{"id", listed[i]["id"]}}));
    ASSERT_EQ(r.exitStatus, 0) << r.output;
    before.erase(files[i]);
    EXPECT_EQ(snapshot(f.h.dir.path()), before);
  }
}

struct ByIdCase {
  const char* label;
  const char* command;
  Json args;  // the target's id is added as "id"
  const char* id;
  const char* gone;     // the target's file when the command removes it from its place
  const char* changed;  // the file that must hold `text` afterwards
  const char* text;
};

class HandWrittenById : public testing::TestWithParam<ByIdCase> {};

TEST_P(HandWrittenById, ChangesOnlyTheNoteItNames) {
  const ByIdCase& c = GetParam();
  SCOPED_TRACE(c.label);
  HandWritten f;
  auto before = snapshot(f.h.dir.path());
  Json args = c.args;
  args["id"] = c.id;
  RunResult r = f.h.run(c.command, dumpCompact(args));
  ASSERT_EQ(r.exitStatus, 0) << r.output;
  auto after = snapshot(f.h.dir.path());
  if (std::string(c.command) == "get-note") {
    EXPECT_EQ(parsed(r)["plaintext"], c.text);
    EXPECT_EQ(parsed(r)["id"], c.id);
  } else {
    std::string gone = c.gone, changed = c.changed;
    if (!gone.empty()) {
      EXPECT_FALSE(after.count(gone)) << gone;
    }
    ASSERT_TRUE(after.count(changed) || std::string(c.text).empty()) << changed;
    if (!std::string(c.text).empty()) {
      EXPECT_NE(after[changed].find(c.text), std::string::npos) << after[changed];
    }
  }
  // Every other note is exactly as it was.
  for (const auto& [file, bytes] : before) {
    if (file == c.gone || file == c.changed) continue;
    EXPECT_EQ(after[file], bytes) << file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, HandWrittenById,
    testing::Values(ByIdCase{"get_same_name_other_folder", "get-note", Json::object(), kWorkTodo,
                             "", "", "Work todo"},
                    ByIdCase{"get_name_differing_in_case", "get-note", Json::object(), kUpperPlan,
                             "", "", "Upper plan"},
                    ByIdCase{"update", "update-note", Json{{"body", "<p>new</p>"}}, kWorkTodo, "",
                             "iCloud/Work/todo.html", "<p>new</p>"},
                    ByIdCase{"update_case", "update-note", Json{{"newName", "Renamed"}}, kUpperPlan,
                             "", "iCloud/Notes/Plan.html", "Renamed"},
                    ByIdCase{"append", "append-note", Json{{"content", "more"}}, kWorkTodo, "",
                             "iCloud/Work/todo.html", "Work todo</div><div>more</div>"},
                    ByIdCase{"delete", "delete-note", Json::object(), kWorkTodo,
                             "iCloud/Work/todo.html", "", ""},
                    ByIdCase{"delete_case", "delete-note", Json::object(), kUpperPlan,
                             "iCloud/Notes/Plan.html", "", ""},
                    ByIdCase{"move", "move-note",
                             Json{{"targetFolder", "Archive"}, {"targetAccount", "Local"}},
                             kWorkTodo, "iCloud/Work/todo.html", "Local/Archive/todo.html",
                             "Work todo"},
                    ByIdCase{"move_case", "move-note", Json{{"targetFolder", "Work"}}, kUpperPlan,
                             "iCloud/Notes/Plan.html", "iCloud/Work/Plan.html", "Upper plan"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(HandWrittenIds, IdSurvivesUpdatesRenamesAndMoves) {
  HandWritten f;
  auto get = [&] { return f.h.run("get-note", dumpCompact(Json{{"id", kWorkTodo}})); };
  // Renamed and changed in place: the id the caller holds still finds it.
  ASSERT_EQ(f.h.run("update-note", dumpCompact(Json{{"id", kWorkTodo}, {"newName", "Renamed"}}))
                .exitStatus,
            0);
  EXPECT_EQ(parsed(get())["name"], "Renamed");
  // Moved to another account and folder, it keeps the id there too.
  ASSERT_EQ(f.h.run("move-note", dumpCompact(Json{{"id", kWorkTodo},
                                                  {"targetFolder", "Archive"},
                                                  {"targetAccount", "Local"}}))
                .exitStatus,
            0);
  Json found = parsed(get());
  EXPECT_EQ(found["folder"], "Archive");
  EXPECT_EQ(found["account"], "Local");
}

TEST(HandWrittenIds, MoveKeepsTheIdTheDatesAndTheFileAsWritten) {
  Harness h(std::vector<FixtureNote>{});
  const std::string page =
      "<html><head><title>Trip</title><style>p{color:red}</style></head>"
      "<body><p>Pack bags</p></body></html>";
  writeHandWritten(h.dir.path(), "iCloud/Notes/trip.html", page, 4);
  std::filesystem::create_directories(h.dir.path() / "iCloud" / "Travel");
  const std::string id = "leafquill://note/iCloud/Notes/trip";
  Json before = parsed(h.run("get-note", dumpCompact(Json{{"id", id}, {"format", "html"}})));

  RunResult moved = h.run("move-note", dumpCompact(Json{{"id", id}, {"targetFolder", "Travel"}}));
  ASSERT_EQ(moved.exitStatus, 0) << moved.output;
  Json after = parsed(h.run("get-note", dumpCompact(Json{{"id", id}, {"format", "html"}})));
  EXPECT_EQ(after["folder"], "Travel");
  for (const char* key : {"id", "name", "body", "creationDate", "modificationDate"})
    EXPECT_EQ(after[key], before[key]) << key;
  // The style the user wrote is still in the file; only the id and dates were added.
  auto file = *readFile(h.dir.path() / "iCloud/Travel/trip.html");
  EXPECT_NE(file.find("<style>p{color:red}</style>"), std::string::npos) << file;
  EXPECT_NE(file.find(id), std::string::npos) << file;
  EXPECT_FALSE(std::filesystem::exists(h.dir.path() / "iCloud/Notes/trip.html"));
}

// A store that cannot be read is an error, never an empty store and never a crash. The
// faults are made with symbolic links so they hold for any user, root included.
struct StoreFault {
  const char* label;
  std::function<void(const std::filesystem::path& root)> make;
  const char* command;
  const char* json;
  const char* reason;  // the error must name this (a path and the system's reason)
};

class UnreadableStore : public testing::TestWithParam<StoreFault> {};

TEST_P(UnreadableStore, FailsWithTheCauseAndExitStatusOne) {
  const StoreFault& c = GetParam();
  SCOPED_TRACE(c.label);
  Harness h;
  c.make(h.dir.path());
  RunResult r{"unset", -1};
  r = h.run(c.command, c.json);
  EXPECT_EQ(r.exitStatus, 1) << r.output;
  auto out = parseJson(r.output);
  ASSERT_TRUE(out && out->is_object()) << r.output;
  std::string error = getString(*out, "error").value_or("<no error>");
  EXPECT_EQ(error.rfind("Notes got an error: ", 0), 0u) << error;
  EXPECT_NE(error.find(c.reason), std::string::npos) << error;
}

void loop(const std::filesystem::path& at) {
  std::filesystem::remove_all(at);
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::create_symlink(at.filename(), at);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnreadableStore,
    testing::Values(
        StoreFault{"account_folder_loops_list", [](auto& root) { loop(root / "iCloud"); },
                   "list-notes", "{}", "iCloud: Too many levels of symbolic links"},
        StoreFault{"account_folder_loops_create", [](auto& root) { loop(root / "iCloud"); },
                   "create-note", R"({"title":"T"})", "Too many levels of symbolic links"},
        StoreFault{"default_folder_loops_create",
                   [](auto& root) { loop(root / "iCloud" / "Notes"); }, "create-note",
                   R"({"title":"T"})", "create temporary file: Too many levels of symbolic links"},
        StoreFault{"note_folder_loops", [](auto& root) { loop(root / "iCloud" / "Work"); },
                   "search-notes", R"({"query":"x"})", "Work: Too many levels of symbolic links"},
        StoreFault{"note_file_loops_list", [](auto& root) { loop(root / "iCloud/Notes/bad.html"); },
                   "list-notes", R"({"account":"iCloud","folder":"Notes"})",
                   "bad.html: Too many levels of symbolic links"},
        StoreFault{"note_file_loops_get_by_id",
                   [](auto& root) { loop(root / "Local/Archive/bad.html"); }, "get-note",
                   R"({"id":"leafquill://note/N3"})", "bad.html: Too many levels"},
        StoreFault{"root_is_a_file",
                   [](auto& root) {
                     std::filesystem::remove_all(root);
                     ASSERT_TRUE(writeFileDurably(root, "not a folder"));
                   },
                   "list-accounts", "{}", ": Not a directory"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(UnreadableStore, AVanishedOrDanglingNoteFileIsNotAFault) {
  Harness h;
  std::filesystem::create_symlink("nowhere.html", h.dir.path() / "iCloud/Notes/dangling.html");
  RunResult r = h.run("list-notes", R"({"account":"iCloud","folder":"Notes"})");
  EXPECT_EQ(r.exitStatus, 0) << r.output;
  EXPECT_EQ(parsed(r).size(), 2u);
}

}  // namespace
}  // namespace quibex::notes
