#include "notes/results.h"

namespace quibex::notes {

namespace {

std::vector<std::string_view> nonEmptyLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

OptText nonEmpty(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  return std::string(piece);
}

void putOptional(Json& object, const char* key, const OptText& value) {
  if (value) object[key] = *value;
}

std::vector<NoteOutput> parseNoteLines(std::string_view result, size_t minimumPieces) {
  std::vector<NoteOutput> notes;
  for (std::string_view line : nonEmptyLines(result)) {
    auto p = splitPieces(line);
    if (p.size() < minimumPieces) continue;
    NoteOutput n;
    n.id = std::string(p[0]);
    n.name = std::string(p[3]);
    n.modificationDate = nonEmpty(p[6]);
    if (p.size() >= 10) n.folder = nonEmpty(p[9]);
    if (p.size() >= 13) n.account = nonEmpty(p[12]);
    notes.push_back(std::move(n));
  }
  return notes;
}

}  // namespace

Json toJson(const AccountOutput& a) { return Json{{"id", a.id}, {"name", a.name}}; }

Json toJson(const FolderOutput& f) {
  Json j{{"id", f.id}, {"name", f.name}};
  putOptional(j, "account", f.account);
  return j;
}

Json toJson(const NoteOutput& n) {
  Json j{{"id", n.id}, {"name", n.name}};
  putOptional(j, "body", n.body);
  putOptional(j, "plaintext", n.plaintext);
  putOptional(j, "folder", n.folder);
  putOptional(j, "account", n.account);
  putOptional(j, "creationDate", n.creationDate);
  putOptional(j, "modificationDate", n.modificationDate);
  return j;
}

Json toJson(const SuccessOutput& s) {
  Json j{{"success", true}, {"message", s.message}};
  putOptional(j, "id", s.id);
  return j;
}

Json errorJson(std::string_view error) { return Json{{"error", std::string(error)}}; }

std::string outputJSON(const Json& value) { return toolOutputLine(value); }

std::vector<std::string_view> splitPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
}

std::vector<AccountOutput> parseAccounts(std::string_view result) {
  std::vector<AccountOutput> accounts;
  for (std::string_view line : nonEmptyLines(result)) {
    auto p = splitPieces(line);
    if (p.size() < 4) continue;
    accounts.push_back({std::string(p[0]), std::string(p[3])});
  }
  return accounts;
}

std::vector<FolderOutput> parseFolders(std::string_view result) {
  std::vector<FolderOutput> folders;
  for (std::string_view line : nonEmptyLines(result)) {
    auto p = splitPieces(line);
    if (p.size() < 7) continue;
    folders.push_back({std::string(p[0]), std::string(p[3]), std::string(p[6])});
  }
  return folders;
}

std::vector<NoteOutput> parseNoteList(std::string_view result) {
  return parseNoteLines(result, 12);
}

std::vector<NoteOutput> parseSearchResults(std::string_view result) {
  return parseNoteLines(result, 7);
}

std::optional<NoteOutput> parseSingleNote(std::string_view result, const std::string& format) {
  if (result.empty()) return std::nullopt;
  auto p = splitPieces(result);
  if (p.size() < 16) return std::nullopt;
  NoteOutput n;
  n.id = std::string(p[0]);
  n.name = std::string(p[3]);
  if (format == "html") {
    n.body = std::string(p[6]);
  } else if (format == "text") {
    n.plaintext = std::string(p[6]);
  }
  n.modificationDate = nonEmpty(p[9]);
  n.creationDate = nonEmpty(p[12]);
  n.folder = nonEmpty(p[15]);
  if (p.size() >= 19) n.account = nonEmpty(p[18]);
  return n;
}

}  // namespace quibex::notes
