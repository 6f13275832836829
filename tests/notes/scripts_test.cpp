// The composed script text for every command form, compared with the templates written
// out in full.
#include "notes/scripts.h"

#include <gtest/gtest.h>

namespace quibex::notes {
namespace {

struct ScriptCase {
  const char* label;
  std::string composed;
  const char* expected;
};

std::string orError(const tl::expected<std::string, std::string>& r) {
  return r ? *r : "ERROR: " + r.error();
}

class ScriptTemplates : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTemplates, MatchesTemplate) {
  SCOPED_TRACE(GetParam().label);
  EXPECT_EQ(GetParam().composed, GetParam().expected);
}

std::vector<ScriptCase> cases() {
  std::vector<ScriptCase> c;
  c.push_back({"list_accounts", listAccountsScript(), R"(tell application "Notes"
    set output to ""
    repeat with acct in accounts
        set output to output & id of acct & "|||" & name of acct & "\n"
    end repeat
    return output
end tell)"});
  c.push_back({"list_folders_all", listFoldersScript({}), R"(tell application "Notes"
    set output to ""
    repeat with acct in accounts
        repeat with f in folders of acct
            set output to output & id of f & "|||" & name of f & "|||" & name of acct & "\n"
        end repeat
    end repeat
    return output
end tell)"});
  c.push_back(
      {"list_folders_account", listFoldersScript({"Work \"A\""}), R"(tell application "Notes"
    set output to ""
    set acct to account "Work \"A\""
    repeat with f in folders of acct
        set output to output & id of f & "|||" & name of f & "|||" & name of acct & "\n"
    end repeat
    return output
end tell)"});
  c.push_back({"list_notes_all", listNotesScript({std::nullopt, "Ignored", 50}),
               R"(tell application "Notes"
    set output to ""
    set noteCount to 0
    repeat with n in notes
        set modDate to modification date of n as string
        set folderName to name of container of n
        set acctName to ""
        try
            set acctName to name of container of container of n
        end try
        set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & folderName & "|||" & acctName & "\n"
        set noteCount to noteCount + 1
        if noteCount >= 50 then exit repeat
    end repeat
    return output
end tell)"});
  c.push_back({"list_notes_account", listNotesScript({"iCloud", std::nullopt, -3}),
               R"(tell application "Notes"
    set output to ""
    set noteCount to 0
    set acct to account "iCloud"
    repeat with n in notes of acct
        set modDate to modification date of n as string
        set folderName to name of container of n
        set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & folderName & "|||" & "iCloud" & "\n"
        set noteCount to noteCount + 1
        if noteCount >= -3 then exit repeat
    end repeat
    return output
end tell)"});
  c.push_back({"list_notes_folder", listNotesScript({"iCloud", "Work", 7}),
               R"(tell application "Notes"
    set output to ""
    set noteCount to 0
    set theFolder to folder "Work" of account "iCloud"
    repeat with n in notes of theFolder
        set modDate to modification date of n as string
        set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & "Work" & "|||" & "iCloud" & "\n"
        set noteCount to noteCount + 1
        if noteCount >= 7 then exit repeat
    end repeat
    return output
end tell)"});
  GetNoteArgs byId;
  byId.id = "x/1";
  byId.name = "ignored";
  c.push_back({"get_note_id", orError(getNoteScript(byId)), R"(tell application "Notes"
    repeat with acct in accounts
        repeat with n in notes of acct
            if id of n is "x/1" then
                set modDate to modification date of n as string
                set createDate to creation date of n as string
                set noteContent to plaintext of n
                set folderName to name of container of n
                return id of n & "|||" & name of n & "|||" & noteContent & "|||" & modDate & "|||" & createDate & "|||" & folderName & "|||" & name of acct
            end if
        end repeat
    end repeat
    return ""
end tell)"});
  GetNoteArgs byName;
  byName.name = "Groceries";
  byName.folder = "Notes";
  byName.account = "iCloud";
  byName.format = "html";
  c.push_back({"get_note_name_html", orError(getNoteScript(byName)), R"(tell application "Notes"
    set n to note "Groceries" of folder "Notes" of account "iCloud"
    set modDate to modification date of n as string
    set createDate to creation date of n as string
    set noteContent to body of n
    set folderName to name of container of n
    set acctName to ""
    try
        set acctName to name of container of container of n
    end try
    return id of n & "|||" & name of n & "|||" & noteContent & "|||" & modDate & "|||" & createDate & "|||" & folderName & "|||" & acctName
end tell)"});
  c.push_back({"create_note_folder",
               createNoteScript({"A \"b\" \\c", "x\ny | <i>", "Work", "iCloud"}),
               R"(tell application "Notes"
    set theFolder to folder "Work" of account "iCloud"
    set theNote to make new note at theFolder with properties {name:"A \"b\" \\c", body:"<div><h1>A \"b\" \\c</h1></div><div>x
y | <i></div>"}
    return id of theNote
end tell)"});
  c.push_back({"create_note_account", createNoteScript({"T", std::nullopt, std::nullopt, "Local"}),
               R"(tell application "Notes"
    set theAccount to account "Local"
    set theNote to make new note at theAccount with properties {name:"T", body:"<div><h1>T</h1></div><div></div>"}
    return id of theNote
end tell)"});
  UpdateNoteArgs updateId;
  updateId.id = "ID";
  updateId.body = "<b>new</b>";
  updateId.newName = "New";
  c.push_back({"update_note_id", orError(updateNoteScript(updateId)), R"(tell application "Notes"
    repeat with acct in accounts
        repeat with n in notes of acct
            if id of n is "ID" then
                set body of n to "<b>new</b>"
                set name of n to "New"

                return "updated"
            end if
        end repeat
    end repeat
    return "not_found"
end tell)"});
  UpdateNoteArgs updateName;
  updateName.name = "Old";
  updateName.account = "iCloud";
  updateName.newName = "New";
  c.push_back(
      {"update_note_name", orError(updateNoteScript(updateName)), R"(tell application "Notes"
    set n to note "Old" of account "iCloud"
    set name of n to "New"

    return "updated"
end tell)"});
  AppendNoteArgs appendId;
  appendId.content = "more \"x\"";
  appendId.id = "ID";
  c.push_back({"append_note_id", orError(appendNoteScript(appendId)), R"(tell application "Notes"
    repeat with acct in accounts
        repeat with n in notes of acct
            if id of n is "ID" then
                set body of n to (body of n) & "<div>more \"x\"</div>"
                return "updated"
            end if
        end repeat
    end repeat
    return "not_found"
end tell)"});
  AppendNoteArgs appendName;
  appendName.content = "c";
  appendName.name = "N";
  appendName.folder = "F";
  c.push_back(
      {"append_note_name", orError(appendNoteScript(appendName)), R"(tell application "Notes"
    set n to note "N" of folder "F"
    set body of n to (body of n) & "<div>c</div>"
    return "updated"
end tell)"});
  DeleteNoteArgs deleteId;
  deleteId.id = "ID";
  c.push_back({"delete_note_id", orError(deleteNoteScript(deleteId)), R"(tell application "Notes"
    repeat with acct in accounts
        repeat with n in notes of acct
            if id of n is "ID" then
                delete n
                return "deleted"
            end if
        end repeat
    end repeat
    return "not_found"
end tell)"});
  DeleteNoteArgs deleteName;
  deleteName.name = "N";
  c.push_back(
      {"delete_note_name", orError(deleteNoteScript(deleteName)), R"(tell application "Notes"
    delete note "N"
    return "deleted"
end tell)"});
  c.push_back({"search_all", searchNotesScript({"MiLK \"Ä\"", std::nullopt, std::nullopt, 20}),
               R"(tell application "Notes"
    set output to ""
    set matchCount to 0
    repeat with n in notes
        set noteText to plaintext of n
        if noteText contains "milk \"ä\"" then
            set modDate to modification date of n as string
            set folderName to name of container of n
            set acctName to ""
            try
                set acctName to name of container of container of n
            end try
            set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & folderName & "|||" & acctName & "\n"
            set matchCount to matchCount + 1
            if matchCount >= 20 then exit repeat
        end if
    end repeat
    return output
end tell)"});
  c.push_back({"search_account", searchNotesScript({"q", "A", std::nullopt, 3}),
               R"(tell application "Notes"
    set output to ""
    set matchCount to 0
    repeat with n in notes of account "A"
        set noteText to plaintext of n
        if noteText contains "q" then
            set modDate to modification date of n as string
            set folderName to name of container of n
            set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & folderName & "|||" & "A" & "\n"
            set matchCount to matchCount + 1
            if matchCount >= 3 then exit repeat
        end if
    end repeat
    return output
end tell)"});
  c.push_back({"search_folder", searchNotesScript({"q", std::nullopt, "F", 3}),
               R"(tell application "Notes"
    set output to ""
    set matchCount to 0
    repeat with n in notes of folder "F"
        set noteText to plaintext of n
        if noteText contains "q" then
            set modDate to modification date of n as string
            set acctName to ""
            try
                set acctName to name of container of container of n
            end try
            set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & "F" & "|||" & acctName & "\n"
            set matchCount to matchCount + 1
            if matchCount >= 3 then exit repeat
        end if
    end repeat
    return output
end tell)"});
  c.push_back({"search_folder_account", searchNotesScript({"q", "A", "F", 0}),
               R"(tell application "Notes"
    set output to ""
    set matchCount to 0
    repeat with n in notes of folder "F" of account "A"
        set noteText to plaintext of n
        if noteText contains "q" then
            set modDate to modification date of n as string
            set output to output & id of n & "|||" & name of n & "|||" & modDate & "|||" & "F" & "|||" & "A" & "\n"
            set matchCount to matchCount + 1
            if matchCount >= 0 then exit repeat
        end if
    end repeat
    return output
end tell)"});
  MoveNoteArgs moveId;
  moveId.targetFolder = "Archive";
  moveId.targetAccount = "iCloud";
  moveId.id = "ID";
  c.push_back({"move_note_id", orError(moveNoteScript(moveId)), R"(tell application "Notes"
    set targetFolderRef to folder "Archive" of account "iCloud"
    repeat with acct in accounts
        repeat with n in notes of acct
            if id of n is "ID" then
                move n to targetFolderRef
                return "moved"
            end if
        end repeat
    end repeat
    return "not_found"
end tell)"});
  MoveNoteArgs moveName;
  moveName.targetFolder = "Archive";
  moveName.targetAccount = "Local";
  moveName.name = "N";
  moveName.sourceFolder = "Notes";
  c.push_back({"move_note_name", orError(moveNoteScript(moveName)), R"(tell application "Notes"
    set targetFolderRef to folder "Archive" of account "Local"
    set n to note "N" of folder "Notes"
    move n to targetFolderRef
    return "moved"
end tell)"});
  return c;
}

INSTANTIATE_TEST_SUITE_P(Commands, ScriptTemplates, testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ScriptEscaping, BackslashesFirstThenQuotesNothingElse) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},  // backslash then quote: the backslash is doubled first
      {"line\nbreak | <b>&amp;</b>", "line\nbreak | <b>&amp;</b>"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(escapeForScript(r.in), r.out);
  }
  EXPECT_EQ(quotedForScript("x\"y"), "\"x\\\"y\"");
}

TEST(NoteReference, NamesTheNoteAloneOrNarrowed) {
  EXPECT_EQ(noteReference("N", std::nullopt, std::nullopt), "note \"N\"");
  EXPECT_EQ(noteReference("N", "F", std::nullopt), "note \"N\" of folder \"F\"");
  EXPECT_EQ(noteReference("N", std::nullopt, "A"), "note \"N\" of account \"A\"");
  EXPECT_EQ(noteReference("N", "F", "A"), "note \"N\" of folder \"F\" of account \"A\"");
}

TEST(ScriptPreconditions, MissingNameAndIdOrChanges) {
  EXPECT_EQ(getNoteScript({}).error(), kNameOrIdRequired);
  UpdateNoteArgs onlyName;
  onlyName.name = "N";
  EXPECT_EQ(updateNoteScript(onlyName).error(), kBodyOrNewNameRequired);
  UpdateNoteArgs onlyBody;
  onlyBody.body = "b";
  EXPECT_EQ(updateNoteScript(onlyBody).error(), kNameOrIdRequired);
  EXPECT_EQ(appendNoteScript({"c", {}, {}, {}, {}}).error(), kNameOrIdRequired);
  EXPECT_EQ(deleteNoteScript({}).error(), kNameOrIdRequired);
  EXPECT_EQ(moveNoteScript({"F", {}, {}, {}, "iCloud"}).error(), kNameOrIdRequired);
}

}  // namespace
}  // namespace quibex::notes
