// The notes scripting host: runs the small scripting language that leafquill composes
// (tell blocks, set, return, repeat with ... in, if ... then, try, exit repeat, "&", "+",
// "as string", "contains", "is", ">=", string and integer literals, property reads,
// element references by name, make, delete, move) against the plain-file store, the way
// the Notes application answers them. Anything outside that language is refused with a
// syntax error naming the line, never guessed at.
//
// One host per run, on one thread. A script that can change notes holds the store's
// writer lock for its whole run.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "notes/date_text.h"
#include "notes/note_store.h"

namespace quibex::notes {

class ScriptHost {
 public:
  ScriptHost(NoteStore& store, DateFormatter formatDate);

  /// Runs a whole script. The value is the script's returned text (empty when it returns
  /// nothing or something that is not text or a number); the error is the message of a
  /// syntax error or of the first runtime error no `try` caught. A failing script keeps
  /// every change made before the failing line.
  [[nodiscard]] tl::expected<std::string, std::string> run(std::string_view source);

 private:
  NoteStore& store_;
  DateFormatter formatDate_;
};

}  // namespace quibex::notes
