// leafquill's commands: decode the argument text, compose one script, run it through
// `runAppleScript`, parse its result and produce the one JSON line to print with the exit
// status. No state between runs. Single-threaded; the caller owns the script runner.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.h"
#include "notes/arguments.h"

namespace quibex::notes {

/// Runs one script's source text: its result text, or the failure's message.
using ScriptRunner = std::function<tl::expected<std::string, std::string>(const std::string&)>;

struct Leafquill {
  ScriptRunner runAppleScript;
  /// The account used when a command names none ("iCloud" unless set otherwise).
  std::string defaultAccount;
};

struct RunResult {
  std::string output;  ///< one JSON document and a line feed
  int exitStatus = 1;
};

/// `args` are the program's arguments after the program path: the command name and the
/// optional JSON argument text ("{}" when missing); further arguments are ignored.
RunResult runCommandLine(const Leafquill& tool, const std::vector<std::string>& args);

using CommandResult = tl::expected<Json, std::string>;
CommandResult listAccounts(const Leafquill& tool);
CommandResult listFolders(const Leafquill& tool, const ListFoldersArgs& args);
CommandResult listNotes(const Leafquill& tool, const ListNotesArgs& args);
CommandResult getNote(const Leafquill& tool, const GetNoteArgs& args);
CommandResult createNote(const Leafquill& tool, const CreateNoteArgs& args);
CommandResult updateNote(const Leafquill& tool, const UpdateNoteArgs& args);
CommandResult appendToNote(const Leafquill& tool, const AppendNoteArgs& args);
CommandResult deleteNote(const Leafquill& tool, const DeleteNoteArgs& args);
CommandResult searchNotes(const Leafquill& tool, const SearchNotesArgs& args);
CommandResult moveNote(const Leafquill& tool, const MoveNoteArgs& args);

}  // namespace quibex::notes
