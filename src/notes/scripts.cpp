#include "notes/scripts.h"

#include <vector>

#include "base/case_fold.h"

namespace quibex::notes {

namespace {

// Lines with their block level; joined with line feeds, four spaces per level.
class ScriptLines {
 public:
  ScriptLines& add(int level, std::string text) {
    lines_.push_back(std::string(static_cast<size_t>(level) * 4, ' ') + text);
    return *this;
  }
  // A piece that is already indented and may hold several lines.
  ScriptLines& addRaw(std::string text) {
    lines_.push_back(std::move(text));
    return *this;
  }
  std::string joined() const {
    std::string out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (i) out += '\n';
      out += lines_[i];
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
};

std::string Q(std::string_view text) { return quotedForScript(text); }

const char* const kTell = "tell application \"Notes\"";
const char* const kEndTell = "end tell";

// The find-by-identifier frame around `action` (already indented for level 4).
std::string findByIdentifier(const std::string& id, const std::string& action, const char* success,
                             const std::string& targetLine = {}) {
  ScriptLines s;
  s.add(0, kTell);
  if (!targetLine.empty()) s.add(1, targetLine);
  s.add(1, "repeat with acct in accounts")
      .add(2, "repeat with n in notes of acct")
      .add(3, "if id of n is " + Q(id) + " then")
      .addRaw(action)
      .add(4, std::string("return \"") + success + "\"")
      .add(3, "end if")
      .add(2, "end repeat")
      .add(1, "end repeat")
      .add(1, "return \"not_found\"")
      .add(0, kEndTell);
  return s.joined();
}

// A by-name frame: tell, optional lines, `set n to REF`, action, success, end tell.
std::string byName(const std::string& reference, const std::string& action, const char* success,
                   const std::string& targetLine = {}) {
  ScriptLines s;
  s.add(0, kTell);
  if (!targetLine.empty()) s.add(1, targetLine);
  s.add(1, "set n to " + reference)
      .addRaw(action)
      .add(1, std::string("return \"") + success + "\"");
  s.add(0, kEndTell);
  return s.joined();
}

std::string indent(int level) { return std::string(static_cast<size_t>(level) * 4, ' '); }

std::string outputLine(const std::string& folderPart, const std::string& accountPart) {
  return "set output to output & id of n & \"|||\" & name of n & \"|||\" & modDate & \"|||\" & " +
         folderPart + " & \"|||\" & " + accountPart + " & \"\\n\"";
}

}  // namespace

std::string escapeForScript(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string quotedForScript(std::string_view text) { return "\"" + escapeForScript(text) + "\""; }

std::string noteReference(const std::string& name, const OptText& folder, const OptText& account) {
  std::string ref = "note " + Q(name);
  if (folder) ref += " of folder " + Q(*folder);
  if (account) ref += " of account " + Q(*account);
  return ref;
}

std::string listAccountsScript() {
  ScriptLines s;
  s.add(0, kTell)
      .add(1, "set output to \"\"")
      .add(1, "repeat with acct in accounts")
      .add(2, "set output to output & id of acct & \"|||\" & name of acct & \"\\n\"")
      .add(1, "end repeat")
      .add(1, "return output")
      .add(0, kEndTell);
  return s.joined();
}

std::string listFoldersScript(const ListFoldersArgs& args) {
  const std::string line =
      "set output to output & id of f & \"|||\" & name of f & \"|||\" & name of acct & \"\\n\"";
  ScriptLines s;
  s.add(0, kTell).add(1, "set output to \"\"");
  if (args.account) {
    s.add(1, "set acct to account " + Q(*args.account))
        .add(1, "repeat with f in folders of acct")
        .add(2, line)
        .add(1, "end repeat");
  } else {
    s.add(1, "repeat with acct in accounts")
        .add(2, "repeat with f in folders of acct")
        .add(3, line)
        .add(2, "end repeat")
        .add(1, "end repeat");
  }
  s.add(1, "return output").add(0, kEndTell);
  return s.joined();
}

std::string listNotesScript(const ListNotesArgs& args) {
  const bool accountForm = args.account && !args.folder;
  const bool folderForm = args.account && args.folder;
  ScriptLines s;
  s.add(0, kTell).add(1, "set output to \"\"").add(1, "set noteCount to 0");
  if (accountForm) {
    s.add(1, "set acct to account " + Q(*args.account)).add(1, "repeat with n in notes of acct");
  } else if (folderForm) {
    s.add(1, "set theFolder to folder " + Q(*args.folder) + " of account " + Q(*args.account))
        .add(1, "repeat with n in notes of theFolder");
  } else {
    s.add(1, "repeat with n in notes");
  }
  s.add(2, "set modDate to modification date of n as string");
  if (!folderForm) s.add(2, "set folderName to name of container of n");
  if (!accountForm && !folderForm) {
    s.add(2, "set acctName to \"\"")
        .add(2, "try")
        .add(3, "set acctName to name of container of container of n")
        .add(2, "end try");
  }
  if (accountForm) {
    s.add(2, outputLine("folderName", Q(*args.account)));
  } else if (folderForm) {
    s.add(2, outputLine(Q(*args.folder), Q(*args.account)));
  } else {
    s.add(2, outputLine("folderName", "acctName"));
  }
  s.add(2, "set noteCount to noteCount + 1")
      .add(2, "if noteCount >= " + std::to_string(args.limit) + " then exit repeat")
      .add(1, "end repeat")
      .add(1, "return output")
      .add(0, kEndTell);
  return s.joined();
}

tl::expected<std::string, std::string> getNoteScript(const GetNoteArgs& args) {
  const std::string property = args.format == "html" ? "body" : "plaintext";
  auto detailLines = [&](ScriptLines& s, int level) {
    s.add(level, "set modDate to modification date of n as string")
        .add(level, "set createDate to creation date of n as string")
        .add(level, "set noteContent to " + property + " of n")
        .add(level, "set folderName to name of container of n");
  };
  const std::string returned =
      "return id of n & \"|||\" & name of n & \"|||\" & noteContent & \"|||\" & modDate & "
      "\"|||\" & createDate & \"|||\" & folderName & \"|||\" & ";
  ScriptLines s;
  if (args.id) {
    s.add(0, kTell)
        .add(1, "repeat with acct in accounts")
        .add(2, "repeat with n in notes of acct")
        .add(3, "if id of n is " + Q(*args.id) + " then");
    detailLines(s, 4);
    s.add(4, returned + "name of acct")
        .add(3, "end if")
        .add(2, "end repeat")
        .add(1, "end repeat")
        .add(1, "return \"\"")
        .add(0, kEndTell);
    return s.joined();
  }
  if (!args.name) return tl::unexpected(std::string(kNameOrIdRequired));
  s.add(0, kTell).add(1, "set n to " + noteReference(*args.name, args.folder, args.account));
  detailLines(s, 1);
  s.add(1, "set acctName to \"\"")
      .add(1, "try")
      .add(2, "set acctName to name of container of container of n")
      .add(1, "end try")
      .add(1, returned + "acctName")
      .add(0, kEndTell);
  return s.joined();
}

std::string createNoteScript(const CreateNoteArgs& args) {
  const std::string html = "<div><h1>" + escapeForScript(args.title) + "</h1></div><div>" +
                           escapeForScript(args.body.value_or("")) + "</div>";
  ScriptLines s;
  s.add(0, kTell);
  std::string location;
  if (args.folder) {
    s.add(1, "set theFolder to folder " + Q(*args.folder) + " of account " + Q(args.account));
    location = "theFolder";
  } else {
    s.add(1, "set theAccount to account " + Q(args.account));
    location = "theAccount";
  }
  s.add(1, "set theNote to make new note at " + location +
               " with properties {name:" + Q(args.title) + ", body:\"" + html + "\"}")
      .add(1, "return id of theNote")
      .add(0, kEndTell);
  return s.joined();
}

tl::expected<std::string, std::string> updateNoteScript(const UpdateNoteArgs& args) {
  // Each change line ends with a line feed; the block goes in as one piece.
  auto changes = [&](int level) {
    std::string out;
    if (args.body) out += indent(level) + "set body of n to " + Q(*args.body) + "\n";
    if (args.newName) out += indent(level) + "set name of n to " + Q(*args.newName) + "\n";
    return out;
  };
  if (!args.body && !args.newName) return tl::unexpected(std::string(kBodyOrNewNameRequired));
  if (args.id) return findByIdentifier(*args.id, changes(4), "updated");
  if (!args.name) return tl::unexpected(std::string(kNameOrIdRequired));
  return byName(noteReference(*args.name, args.folder, args.account), changes(1), "updated");
}

tl::expected<std::string, std::string> appendNoteScript(const AppendNoteArgs& args) {
  const std::string action =
      "set body of n to (body of n) & \"<div>" + escapeForScript(args.content) + "</div>\"";
  if (args.id) return findByIdentifier(*args.id, indent(4) + action, "updated");
  if (!args.name) return tl::unexpected(std::string(kNameOrIdRequired));
  return byName(noteReference(*args.name, args.folder, args.account), indent(1) + action,
                "updated");
}

tl::expected<std::string, std::string> deleteNoteScript(const DeleteNoteArgs& args) {
  if (args.id) return findByIdentifier(*args.id, indent(4) + "delete n", "deleted");
  if (!args.name) return tl::unexpected(std::string(kNameOrIdRequired));
  ScriptLines s;
  s.add(0, kTell)
      .add(1, "delete " + noteReference(*args.name, args.folder, args.account))
      .add(1, "return \"deleted\"")
      .add(0, kEndTell);
  return s.joined();
}

std::string searchNotesScript(const SearchNotesArgs& args) {
  const bool hasFolder = args.folder.has_value();
  const bool hasAccount = args.account.has_value();
  ScriptLines s;
  s.add(0, kTell).add(1, "set output to \"\"").add(1, "set matchCount to 0");
  if (hasFolder && hasAccount) {
    s.add(1, "repeat with n in notes of folder " + Q(*args.folder) + " of account " +
                 Q(*args.account));
  } else if (hasFolder) {
    s.add(1, "repeat with n in notes of folder " + Q(*args.folder));
  } else if (hasAccount) {
    s.add(1, "repeat with n in notes of account " + Q(*args.account));
  } else {
    s.add(1, "repeat with n in notes");
  }
  s.add(2, "set noteText to plaintext of n")
      .add(2, "if noteText contains " + Q(foldCase(args.query)) + " then")
      .add(3, "set modDate to modification date of n as string");
  if (!hasFolder) s.add(3, "set folderName to name of container of n");
  if (!hasAccount) {
    s.add(3, "set acctName to \"\"")
        .add(3, "try")
        .add(4, "set acctName to name of container of container of n")
        .add(3, "end try");
  }
  s.add(3, outputLine(hasFolder ? Q(*args.folder) : "folderName",
                      hasAccount ? Q(*args.account) : "acctName"))
      .add(3, "set matchCount to matchCount + 1")
      .add(3, "if matchCount >= " + std::to_string(args.limit) + " then exit repeat")
      .add(2, "end if")
      .add(1, "end repeat")
      .add(1, "return output")
      .add(0, kEndTell);
  return s.joined();
}

tl::expected<std::string, std::string> moveNoteScript(const MoveNoteArgs& args) {
  const std::string target = "set targetFolderRef to folder " + Q(args.targetFolder) +
                             " of account " + Q(args.targetAccount);
  const std::string action = "move n to targetFolderRef";
  if (args.id) return findByIdentifier(*args.id, indent(4) + action, "moved", target);
  if (!args.name) return tl::unexpected(std::string(kNameOrIdRequired));
  return byName(noteReference(*args.name, args.sourceFolder, std::nullopt), indent(1) + action,
                "moved", target);
}

}  // namespace quibex::notes
