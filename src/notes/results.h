// leafquill's output records, the parsing of script results into them, and the JSON
// line printed for them. Listing results are one record per line with fields joined by
// "|||"; records are split at every single "|" and field k is piece 3k, so a "|" inside a
// value shifts the later fields (the sidecar's parsers expect exactly this reading).
// Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "notes/arguments.h"

namespace quibex::notes {

struct AccountOutput {
  std::string id, name;
};
struct FolderOutput {
  std::string id, name;
  OptText account;
};
struct NoteOutput {
  std::string id, name;
  OptText body, plaintext, folder, account, creationDate, modificationDate;
};
struct SuccessOutput {
  std::string message;
  OptText id;
};

Json toJson(const AccountOutput& a);
Json toJson(const FolderOutput& f);
Json toJson(const NoteOutput& n);
Json toJson(const SuccessOutput& s);
Json errorJson(std::string_view error);
template <typename T>
Json toJson(const std::vector<T>& items) {
  Json array = Json::array();
  for (const T& item : items) array.push_back(toJson(item));
  return array;
}

/// One line: compact, keys sorted, "/" written as "\/", ended by a line feed.
std::string outputJSON(const Json& value);

/// The pieces of `text` split at every "|", empty pieces kept.
std::vector<std::string_view> splitPieces(std::string_view text);

std::vector<AccountOutput> parseAccounts(std::string_view result);
std::vector<FolderOutput> parseFolders(std::string_view result);
/// "list-notes" (at least 12 pieces per line).
std::vector<NoteOutput> parseNoteList(std::string_view result);
/// "search-notes" (at least 7 pieces per line).
std::vector<NoteOutput> parseSearchResults(std::string_view result);
/// "get-note": nullopt when the note was not found (empty or short result).
std::optional<NoteOutput> parseSingleNote(std::string_view result, const std::string& format);

}  // namespace quibex::notes
