#include "notes/leafquill.h"

#include "notes/results.h"
#include "notes/scripts.h"

namespace quibex::notes {

namespace {

constexpr std::string_view kExecutionFailed = "AppleScript execution failed";
constexpr std::string_view kNoteNotFound = "Note not found";

tl::expected<std::string, std::string> run(const Leafquill& tool, const std::string& source) {
  if (!tool.runAppleScript) return tl::unexpected(std::string(kExecutionFailed));
  auto result = tool.runAppleScript(source);
  if (!result && result.error().empty()) return tl::unexpected(std::string(kExecutionFailed));
  return result;
}

// Runs a change script and turns "not_found" into the not-found failure.
CommandResult change(const Leafquill& tool, const tl::expected<std::string, std::string>& script,
                     const char* message) {
  if (!script) return tl::unexpected(script.error());
  auto result = run(tool, *script);
  if (!result) return tl::unexpected(result.error());
  if (*result == "not_found") return tl::unexpected(std::string(kNoteNotFound));
  return toJson(SuccessOutput{message, std::nullopt});
}

}  // namespace

CommandResult listAccounts(const Leafquill& tool) {
  auto result = run(tool, listAccountsScript());
  if (!result) return tl::unexpected(result.error());
  return toJson(parseAccounts(*result));
}

CommandResult listFolders(const Leafquill& tool, const ListFoldersArgs& args) {
  auto result = run(tool, listFoldersScript(args));
  if (!result) return tl::unexpected(result.error());
  return toJson(parseFolders(*result));
}

CommandResult listNotes(const Leafquill& tool, const ListNotesArgs& args) {
  auto result = run(tool, listNotesScript(args));
  if (!result) return tl::unexpected(result.error());
  return toJson(parseNoteList(*result));
}

CommandResult getNote(const Leafquill& tool, const GetNoteArgs& args) {
  auto script = getNoteScript(args);
  if (!script) return tl::unexpected(script.error());
  auto result = run(tool, *script);
  if (!result) return tl::unexpected(result.error());
  auto note = parseSingleNote(*result, args.format);
  if (!note) return tl::unexpected(std::string(kNoteNotFound));
  return toJson(*note);
}

CommandResult createNote(const Leafquill& tool, const CreateNoteArgs& args) {
  auto result = run(tool, createNoteScript(args));
  if (!result) return tl::unexpected(result.error());
  OptText id;
  if (!result->empty()) id = *result;
  return toJson(SuccessOutput{"Note created", id});
}

CommandResult updateNote(const Leafquill& tool, const UpdateNoteArgs& args) {
  return change(tool, updateNoteScript(args), "Note updated");
}

CommandResult appendToNote(const Leafquill& tool, const AppendNoteArgs& args) {
  return change(tool, appendNoteScript(args), "Content appended");
}

CommandResult deleteNote(const Leafquill& tool, const DeleteNoteArgs& args) {
  return change(tool, deleteNoteScript(args), "Note deleted");
}

CommandResult searchNotes(const Leafquill& tool, const SearchNotesArgs& args) {
  auto result = run(tool, searchNotesScript(args));
  if (!result) return tl::unexpected(result.error());
  return toJson(parseSearchResults(*result));
}

CommandResult moveNote(const Leafquill& tool, const MoveNoteArgs& args) {
  return change(tool, moveNoteScript(args), "Note moved");
}

RunResult runCommandLine(const Leafquill& tool, const std::vector<std::string>& args) {
  auto fail = [](std::string_view message) { return RunResult{outputJSON(errorJson(message)), 1}; };
  if (args.empty()) return fail("Usage: leafquill <command> [json-args]");
  const std::string& command = args[0];
  const std::string json = args.size() >= 2 ? args[1] : std::string("{}");

  auto invalid = [&](const std::string& description) {
    return fail("Invalid JSON arguments: " + description);
  };
  // Decodes the arguments, then runs the command with them.
  auto with = [&](auto decoded, auto command) -> RunResult {
    if (!decoded) return invalid(decoded.error());
    CommandResult r = command(tool, *decoded);
    if (!r) return fail(r.error());
    return RunResult{outputJSON(*r), 0};
  };

  if (command == "list-accounts") {
    CommandResult r = listAccounts(tool);
    if (!r) return fail(r.error());
    return RunResult{outputJSON(*r), 0};
  }
  if (command == "list-folders") return with(decodeListFoldersArgs(json), listFolders);
  if (command == "list-notes") return with(decodeListNotesArgs(json), listNotes);
  if (command == "get-note") return with(decodeGetNoteArgs(json), getNote);
  if (command == "create-note")
    return with(decodeCreateNoteArgs(json, tool.defaultAccount), createNote);
  if (command == "update-note") return with(decodeUpdateNoteArgs(json), updateNote);
  if (command == "append-note") return with(decodeAppendNoteArgs(json), appendToNote);
  if (command == "delete-note") return with(decodeDeleteNoteArgs(json), deleteNote);
  if (command == "search-notes") return with(decodeSearchNotesArgs(json), searchNotes);
  if (command == "move-note") return with(decodeMoveNoteArgs(json, tool.defaultAccount), moveNote);
  return fail("Unknown command: " + command);
}

}  // namespace quibex::notes
