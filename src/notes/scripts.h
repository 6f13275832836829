// Composes the script text for each leafquill command. Every value placed inside a
// double-quoted script string is escaped first (backslash doubled, then double quote
// preceded by a backslash) and nothing else is changed, so no title, body, name or query
// can change what a script does. Lines are joined by line feeds and indented by four
// spaces per block. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "notes/arguments.h"

namespace quibex::notes {

inline constexpr std::string_view kNameOrIdRequired = "Either name or id is required";
inline constexpr std::string_view kBodyOrNewNameRequired = "Either body or newName is required";

/// Backslashes doubled, then every double quote preceded by a backslash.
std::string escapeForScript(std::string_view text);
/// The escaped text in double quotes.
std::string quotedForScript(std::string_view text);
/// `note "N"` [`of folder "F"`] [`of account "A"`].
std::string noteReference(const std::string& name, const OptText& folder, const OptText& account);

std::string listAccountsScript();
std::string listFoldersScript(const ListFoldersArgs& args);
std::string listNotesScript(const ListNotesArgs& args);
/// Errors: kNameOrIdRequired.
tl::expected<std::string, std::string> getNoteScript(const GetNoteArgs& args);
std::string createNoteScript(const CreateNoteArgs& args);
/// Errors: kBodyOrNewNameRequired (checked first), kNameOrIdRequired.
tl::expected<std::string, std::string> updateNoteScript(const UpdateNoteArgs& args);
tl::expected<std::string, std::string> appendNoteScript(const AppendNoteArgs& args);
tl::expected<std::string, std::string> deleteNoteScript(const DeleteNoteArgs& args);
std::string searchNotesScript(const SearchNotesArgs& args);
tl::expected<std::string, std::string> moveNoteScript(const MoveNoteArgs& args);

}  // namespace quibex::notes
