// One note as one HTML file. The head carries the note's stable identifier, its creation
// and modification dates (ISO 8601, UTC) and its name; the body element holds the note's
// HTML body exactly as it was set. The file alone is the note: a browser or editor opens
// it, and a file written by hand (no identifier, no dates) still reads as a note.
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/iso8601.h"

namespace quibex::notes {

struct NoteFileContent {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<SystemTime> created;
  std::optional<SystemTime> modified;
  std::string body;  ///< the HTML between the body tags
};

/// The whole file for a note. Every field must be set except `body`, which may be empty.
std::string renderNoteFile(const std::string& id, const std::string& name, SystemTime created,
                           SystemTime modified, std::string_view body);

/// Reads a note file written by renderNoteFile (an exact round trip) or by hand.
NoteFileContent parseNoteFile(std::string_view file);

/// A file written by hand with the note's identifier and dates added to its head (a head is
/// added when it has none) and every other byte kept: parseNoteFile reads the same name and
/// body from the result as from `file`.
std::string addNoteMetadata(std::string_view file, const std::string& id, SystemTime created,
                            SystemTime modified);

/// The note's plain text: tags dropped, entities decoded, block elements and <br> as line
/// breaks, the contents of <head>, <script> and <style> left out, no trailing line break.
std::string plaintextFromHtml(std::string_view html);

/// False only when the plain text of `html` (plaintextFromHtml) certainly does not contain
/// `foldedNeedle`, a text already passed through foldCase, with case ignored; true when it
/// may. Judged from the markup without building the text, so a search need not build the
/// text of every note. It decides only for plain ASCII markup (no character references,
/// comments or hidden elements); for anything else it answers true.
bool plaintextMayContain(std::string_view html, std::string_view foldedNeedle);

/// Escapes &, <, >, " and ' for HTML text and attribute values.
std::string escapeHtml(std::string_view text);

/// Decodes named (amp, lt, gt, quot, apos, nbsp) and numeric character references;
/// anything else is kept as written.
std::string decodeHtmlEntities(std::string_view text);

}  // namespace quibex::notes
