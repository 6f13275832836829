// The argument records of leafquill's commands, decoded from the JSON argument text with
// their defaults. A key that is absent or null is not given; keys the record does not
// know are ignored; a missing required key or a value of the wrong JSON type is a
// decoding failure whose text describes what was wrong. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quibex::notes {

using OptText = std::optional<std::string>;

struct ListFoldersArgs {
  OptText account;
};
struct ListNotesArgs {
  OptText account, folder;
  std::int64_t limit = 50;
};
struct GetNoteArgs {
  OptText name, id, account, folder;
  std::string format = "text";
};
struct CreateNoteArgs {
  std::string title;
  OptText body, folder;
  std::string account;  ///< the default account when not given
};
struct UpdateNoteArgs {
  OptText name, id, account, folder, newName, body;
};
struct AppendNoteArgs {
  std::string content;
  OptText name, id, account, folder;
};
struct DeleteNoteArgs {
  OptText name, id, account, folder;
};
struct SearchNotesArgs {
  std::string query;
  OptText account, folder;
  std::int64_t limit = 20;
};
struct MoveNoteArgs {
  std::string targetFolder;
  OptText name, id, sourceFolder;
  std::string targetAccount;  ///< the default account when not given
};

/// Each returns the decoder's description of the first problem as its error.
tl::expected<ListFoldersArgs, std::string> decodeListFoldersArgs(std::string_view json);
tl::expected<ListNotesArgs, std::string> decodeListNotesArgs(std::string_view json);
tl::expected<GetNoteArgs, std::string> decodeGetNoteArgs(std::string_view json);
tl::expected<CreateNoteArgs, std::string> decodeCreateNoteArgs(std::string_view json,
                                                               const std::string& defaultAccount);
tl::expected<UpdateNoteArgs, std::string> decodeUpdateNoteArgs(std::string_view json);
tl::expected<AppendNoteArgs, std::string> decodeAppendNoteArgs(std::string_view json);
tl::expected<DeleteNoteArgs, std::string> decodeDeleteNoteArgs(std::string_view json);
tl::expected<SearchNotesArgs, std::string> decodeSearchNotesArgs(std::string_view json);
tl::expected<MoveNoteArgs, std::string> decodeMoveNoteArgs(std::string_view json,
                                                           const std::string& defaultAccount);

}  // namespace quibex::notes
