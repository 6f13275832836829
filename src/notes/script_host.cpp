#include "notes/script_host.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "base/case_fold.h"
#include "notes/note_file.h"

namespace quibex::notes {

namespace {

// ---------------------------------------------------------------------------------------
// Errors. Thrown inside this file only; ScriptHost::run turns them into values.

struct ScriptError {
  std::string message;
};

[[noreturn]] void syntaxError(int line, const std::string& what) {
  throw ScriptError{"Syntax error on line " + std::to_string(line) + ": " + what};
}

constexpr std::string_view kNotesError = "Notes got an error: ";

[[noreturn]] void notesError(const std::string& what) {
  throw ScriptError{std::string(kNotesError) + what};
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// ---------------------------------------------------------------------------------------
// Lexer.

enum class Tok { Word, String, Integer, Symbol, Newline, End };

struct Token {
  Tok kind;
  std::string text;
  int line;
};

std::vector<Token> lex(std::string_view src) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  auto isWordStart = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  auto isWordChar = [&](char c) { return isWordStart(c) || (c >= '0' && c <= '9'); };
  while (i < src.size()) {
    char c = src[i];
    if (c == '\n') {
      out.push_back({Tok::Newline, "", line});
      ++line;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '"') {
      int startLine = line;
      std::string text;
      ++i;
      bool closed = false;
      while (i < src.size()) {
        char d = src[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= src.size()) break;
          char e = src[i + 1];
          switch (e) {
            case '\\':
              text += '\\';
              break;
            case '"':
              text += '"';
              break;
            case 'n':
              text += '\n';
              break;
            case 't':
              text += '\t';
              break;
            case 'r':
              text += '\r';
              break;
            default:
              syntaxError(line, std::string("unknown escape \\") + e + " in a string");
          }
          i += 2;
          continue;
        }
        if (d == '\n') ++line;
        text += d;
        ++i;
      }
      if (!closed) syntaxError(startLine, "a string is not closed");
      out.push_back({Tok::String, std::move(text), startLine});
    } else if (c >= '0' && c <= '9') {
      size_t start = i;
      while (i < src.size() && src[i] >= '0' && src[i] <= '9') ++i;
      out.push_back({Tok::Integer, std::string(src.substr(start, i - start)), line});
    } else if (isWordStart(c)) {
      size_t start = i;
      while (i < src.size() && isWordChar(src[i])) ++i;
      out.push_back({Tok::Word, std::string(src.substr(start, i - start)), line});
    } else if (c == '>' && i + 1 < src.size() && src[i + 1] == '=') {
      out.push_back({Tok::Symbol, ">=", line});
      i += 2;
    } else if (std::string_view("&+-(){}:,").find(c) != std::string_view::npos) {
      out.push_back({Tok::Symbol, std::string(1, c), line});
      ++i;
    } else {
      std::string shown =
          static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80
              ? "byte " + std::to_string(static_cast<unsigned char>(c))
              : std::string("\"") + c + "\"";
      syntaxError(line, "unsupported character " + shown);
    }
  }
  out.push_back({Tok::End, "", line});
  return out;
}

// ---------------------------------------------------------------------------------------
// Syntax tree.

enum class Ex {
  String,
  Integer,
  Variable,
  Property,
  Elements,
  ByName,
  Concat,
  Add,
  Ge,
  Contains,
  Is,
  AsString,
  Make
};

struct Expr {
  Ex kind;
  int line = 0;
  std::string text;  // literal, variable, property or class name
  std::int64_t number = 0;
  std::unique_ptr<Expr> a;  // operand, property target, element container, by-name name
  std::unique_ptr<Expr> b;  // operand, by-name container
  std::vector<std::pair<std::string, std::unique_ptr<Expr>>> fields;  // make's properties
};
using ExprPtr = std::unique_ptr<Expr>;

enum class St { Tell, SetVar, SetProp, Return, Repeat, If, Try, ExitRepeat, Delete, Move };

struct Stmt {
  St kind;
  int line = 0;
  std::string name;  // variable, property or application
  ExprPtr a;
  ExprPtr b;
  std::vector<Stmt> body;
};

struct Program {
  std::vector<Stmt> statements;
  bool changesNotes = false;
};

constexpr std::array<std::string_view, 5> kOneWordProperties = {"id", "name", "body", "plaintext",
                                                                "container"};
constexpr std::array<std::string_view, 27> kReserved = {
    "tell", "end",    "set",  "to",      "return", "repeat",   "with",     "in",      "if",
    "then", "try",    "exit", "of",      "as",     "contains", "is",       "make",    "new",
    "at",   "delete", "move", "account", "folder", "note",     "accounts", "folders", "notes"};

bool isReserved(std::string_view w) {
  return std::find(kReserved.begin(), kReserved.end(), w) != kReserved.end();
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Program parseProgram() {
    Program p;
    p.statements = parseStatements(nullptr);
    p.changesNotes = changes_;
    return p;
  }

 private:
  const Token& peek(size_t ahead = 0) const { return t_[std::min(pos_ + ahead, t_.size() - 1)]; }
  const Token& next() {
    const Token& tok = t_[pos_];
    if (pos_ + 1 < t_.size()) ++pos_;
    return tok;
  }
  bool isWord(std::string_view w, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Word && peek(ahead).text == w;
  }
  bool isSymbol(std::string_view s, size_t ahead = 0) const {
    return peek(ahead).kind == Tok::Symbol && peek(ahead).text == s;
  }
  static std::string describe(const Token& tok) {
    switch (tok.kind) {
      case Tok::Word:
        return "\"" + tok.text + "\"";
      case Tok::String:
        return "a string";
      case Tok::Integer:
        return "the number " + tok.text;
      case Tok::Symbol:
        return "\"" + tok.text + "\"";
      case Tok::Newline:
        return "the end of the line";
      case Tok::End:
        return "the end of the script";
    }
    return "something else";
  }
  [[noreturn]] void expected(const std::string& what) {
    syntaxError(peek().line, "expected " + what + " but found " + describe(peek()) + ".");
  }
  void expectWord(std::string_view w) {
    if (!isWord(w)) expected("\"" + std::string(w) + "\"");
    next();
  }
  void expectSymbol(std::string_view s) {
    if (!isSymbol(s)) expected("\"" + std::string(s) + "\"");
    next();
  }
  void expectLineEnd() {
    if (peek().kind == Tok::Newline || peek().kind == Tok::End) return;
    expected("the end of the line");
  }
  std::string variableName() {
    if (peek().kind != Tok::Word || isReserved(peek().text)) expected("a variable name");
    return next().text;
  }

  // Statements up to "end <endWord>" (or the end of the script when endWord is null).
  std::vector<Stmt> parseStatements(const char* endWord) {
    std::vector<Stmt> out;
    for (;;) {
      while (peek().kind == Tok::Newline) next();
      if (peek().kind == Tok::End) {
        if (endWord) expected("\"end " + std::string(endWord) + "\"");
        return out;
      }
      if (isWord("end")) {
        if (!endWord) syntaxError(peek().line, "\"end\" without a block to close.");
        next();
        expectWord(endWord);
        expectLineEnd();
        return out;
      }
      out.push_back(parseStatement());
      expectLineEnd();
    }
  }

  std::optional<std::string> propertyAhead() const {
    if ((isWord("modification") || isWord("creation")) && isWord("date", 1))
      return peek().text + " date";
    if (peek().kind == Tok::Word &&
        std::find(kOneWordProperties.begin(), kOneWordProperties.end(), peek().text) !=
            kOneWordProperties.end() &&
        isWord("of", 1))
      return peek().text;
    return std::nullopt;
  }
  void skipProperty(const std::string& prop) {
    next();
    if (prop.find(' ') != std::string::npos) next();
  }

  Stmt parseStatement() {
    Stmt s;
    s.line = peek().line;
    if (peek().kind != Tok::Word) expected("a statement");
    const std::string word = peek().text;
    if (word == "tell") {
      next();
      expectWord("application");
      if (peek().kind != Tok::String) expected("an application name");
      s.kind = St::Tell;
      s.name = next().text;
      expectLineEnd();
      s.body = parseStatements("tell");
      return s;
    }
    if (word == "set") {
      next();
      if (auto prop = propertyAhead()) {
        skipProperty(*prop);
        expectWord("of");
        s.kind = St::SetProp;
        s.name = *prop;
        s.a = parsePrimary();
        expectWord("to");
        s.b = parseExpression();
        changes_ = true;
        return s;
      }
      s.kind = St::SetVar;
      s.name = variableName();
      expectWord("to");
      s.a = parseExpression();
      return s;
    }
    if (word == "return") {
      next();
      s.kind = St::Return;
      if (peek().kind != Tok::Newline && peek().kind != Tok::End) s.a = parseExpression();
      return s;
    }
    if (word == "repeat") {
      next();
      expectWord("with");
      s.kind = St::Repeat;
      s.name = variableName();
      expectWord("in");
      s.a = parseExpression();
      expectLineEnd();
      s.body = parseStatements("repeat");
      return s;
    }
    if (word == "if") {
      next();
      s.kind = St::If;
      s.a = parseExpression();
      expectWord("then");
      if (peek().kind == Tok::Newline) {
        s.body = parseStatements("if");
      } else {
        s.body.push_back(parseStatement());
      }
      return s;
    }
    if (word == "try") {
      next();
      s.kind = St::Try;
      expectLineEnd();
      s.body = parseStatements("try");
      return s;
    }
    if (word == "exit") {
      next();
      expectWord("repeat");
      s.kind = St::ExitRepeat;
      return s;
    }
    if (word == "delete") {
      next();
      s.kind = St::Delete;
      s.a = parseExpression();
      changes_ = true;
      return s;
    }
    if (word == "move") {
      next();
      s.kind = St::Move;
      s.a = parsePrimary();
      expectWord("to");
      s.b = parseExpression();
      changes_ = true;
      return s;
    }
    syntaxError(s.line, "unsupported statement starting with \"" + word + "\".");
  }

  ExprPtr make(Ex kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // comparison := as-expr [(">=" | "contains" | "is") as-expr]
  ExprPtr parseExpression() {
    ExprPtr left = parseAs();
    int line = peek().line;
    Ex kind;
    if (isSymbol(">=")) {
      kind = Ex::Ge;
    } else if (isWord("contains")) {
      kind = Ex::Contains;
    } else if (isWord("is")) {
      kind = Ex::Is;
    } else {
      return left;
    }
    next();
    auto e = make(kind, line);
    e->a = std::move(left);
    e->b = parseAs();
    return e;
  }

  // as-expr := concat {"as" "string"}
  ExprPtr parseAs() {
    ExprPtr e = parseConcat();
    while (isWord("as")) {
      int line = next().line;
      if (!isWord("string")) expected("\"string\" (the only class a value can be made into)");
      next();
      auto c = make(Ex::AsString, line);
      c->a = std::move(e);
      e = std::move(c);
    }
    return e;
  }

  ExprPtr parseConcat() {
    ExprPtr e = parseAdd();
    while (isSymbol("&")) {
      int line = next().line;
      auto c = make(Ex::Concat, line);
      c->a = std::move(e);
      c->b = parseAdd();
      e = std::move(c);
    }
    return e;
  }

  ExprPtr parseAdd() {
    ExprPtr e = parsePrimary();
    while (isSymbol("+")) {
      int line = next().line;
      auto c = make(Ex::Add, line);
      c->a = std::move(e);
      c->b = parsePrimary();
      e = std::move(c);
    }
    return e;
  }

  ExprPtr parseInteger(bool negative) {
    const Token& tok = next();
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(tok.text.data(), tok.text.data() + tok.text.size(), magnitude);
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    if (ec != std::errc() || ptr != tok.text.data() + tok.text.size() || magnitude > limit)
      syntaxError(tok.line, "the number " + tok.text + " is too large.");
    auto e = make(Ex::Integer, tok.line);
    e->number =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return e;
  }

  ExprPtr parsePrimary() {
    const Token& tok = peek();
    int line = tok.line;
    if (tok.kind == Tok::String) {
      auto e = make(Ex::String, line);
      e->text = next().text;
      return e;
    }
    if (tok.kind == Tok::Integer) return parseInteger(false);
    if (isSymbol("-") && peek(1).kind == Tok::Integer) {
      next();
      return parseInteger(true);
    }
    if (isSymbol("(")) {
      next();
      ExprPtr e = parseExpression();
      expectSymbol(")");
      return e;
    }
    if (tok.kind != Tok::Word) expected("a value");
    if (auto prop = propertyAhead()) {
      skipProperty(*prop);
      expectWord("of");
      auto e = make(Ex::Property, line);
      e->text = *prop;
      e->a = parsePrimary();
      return e;
    }
    const std::string word = tok.text;
    if (word == "accounts" || word == "folders" || word == "notes") {
      next();
      auto e = make(Ex::Elements, line);
      e->text = word;
      if (isWord("of")) {
        next();
        e->a = parsePrimary();
      }
      return e;
    }
    if (word == "account" || word == "folder" || word == "note") {
      next();
      auto e = make(Ex::ByName, line);
      e->text = word;
      if (peek().kind == Tok::String) {
        e->a = make(Ex::String, peek().line);
        e->a->text = next().text;
      } else if (peek().kind == Tok::Word && !isReserved(peek().text)) {
        e->a = make(Ex::Variable, peek().line);
        e->a->text = next().text;
      } else {
        expected("the name of the " + word);
      }
      if (isWord("of")) {
        next();
        e->b = parsePrimary();
      }
      return e;
    }
    if (word == "make") {
      next();
      expectWord("new");
      expectWord("note");
      expectWord("at");
      auto e = make(Ex::Make, line);
      e->a = parsePrimary();
      expectWord("with");
      expectWord("properties");
      expectSymbol("{");
      if (!isSymbol("}")) {
        for (;;) {
          if (peek().kind != Tok::Word) expected("a property name");
          std::string key = next().text;
          expectSymbol(":");
          e->fields.emplace_back(key, parseExpression());
          if (!isSymbol(",")) break;
          next();
        }
      }
      expectSymbol("}");
      changes_ = true;
      return e;
    }
    if (isReserved(word)) expected("a value");
    auto e = make(Ex::Variable, line);
    e->text = next().text;
    return e;
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  bool changes_ = false;
};

// ---------------------------------------------------------------------------------------
// Values and the interpreter.

struct Value {
  enum Kind { Nothing, Text, Integer, Boolean, Date, Account, Folder, NoteRef, List };
  Kind kind = Nothing;
  std::string text;         // Text; the name of an Account or Folder
  bool identifier = false;  // Text read from an id: compared exactly, case included
  std::string account;      // a Folder's account
  std::int64_t integer = 0;
  bool boolean = false;
  SystemTime date{};
  NotePtr note;
  std::vector<Value> list;
  // A note's plain text not derived yet: the body it is to be derived from, as it was when
  // the text was asked for. Only a variable and a "contains" hold one (see evalLazily).
  std::shared_ptr<const std::string> pendingHtml;

  static Value ofText(std::string t) {
    Value v;
    v.kind = Text;
    v.text = std::move(t);
    return v;
  }
  static Value ofIdentifier(std::string t) {
    Value v = ofText(std::move(t));
    v.identifier = true;
    return v;
  }
  static Value ofAccount(std::string name) {
    Value v;
    v.kind = Account;
    v.text = std::move(name);
    return v;
  }
  static Value ofFolder(std::string account, std::string name) {
    Value v;
    v.kind = Folder;
    v.account = std::move(account);
    v.text = std::move(name);
    return v;
  }
  static Value ofNote(NotePtr n) {
    Value v;
    v.kind = NoteRef;
    v.note = std::move(n);
    return v;
  }
  static Value ofPendingPlaintext(const std::string& html) {
    Value v;
    v.kind = Text;
    v.pendingHtml = std::make_shared<const std::string>(html);
    return v;
  }
  void derivePending() {
    if (!pendingHtml) return;
    text = plaintextFromHtml(*pendingHtml);
    pendingHtml.reset();
  }
};

// containsIgnoringCase, without folding a copy of an ASCII haystack.
bool containsIgnoringCaseQuickly(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return true;
  for (char c : haystack)
    if (static_cast<unsigned char>(c) >= 0x80) return containsIgnoringCase(haystack, needle);
  const std::string folded = foldCase(needle);
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return std::search(haystack.begin(), haystack.end(), folded.begin(), folded.end(),
                     [&](char h, char n) { return lower(h) == n; }) != haystack.end();
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Nothing:
      return "nothing";
    case Value::Text:
      return quotedText(v.text);
    case Value::Integer:
      return std::to_string(v.integer);
    case Value::Boolean:
      return v.boolean ? "true" : "false";
    case Value::Date:
      return "a date";
    case Value::Account:
      return "account " + quotedText(v.text);
    case Value::Folder:
      return "folder " + quotedText(v.text) + " of account " + quotedText(v.account);
    case Value::NoteRef:
      return "note id " + quotedText(v.note->id);
    case Value::List:
      return "a list of " + std::to_string(v.list.size()) + " items";
  }
  return "a value";
}

enum class Flow { Normal, ExitRepeat, Return };

class Interpreter {
 public:
  Interpreter(NoteStore& store, const DateFormatter& formatDate)
      : store_(store), formatDate_(formatDate) {}

  std::string run(const Program& program) {
    Value result;
    if (exec(program.statements, result) == Flow::Return) return resultText(result);
    return {};
  }

 private:
  static std::string resultText(const Value& v) {
    if (v.kind == Value::Text) return v.text;
    if (v.kind == Value::Integer) return std::to_string(v.integer);
    return {};
  }

  Flow exec(const std::vector<Stmt>& statements, Value& result) {
    for (const Stmt& s : statements) {
      Flow f = exec(s, result);
      if (f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

  Flow exec(const Stmt& s, Value& result) {
    switch (s.kind) {
      case St::Tell: {
        if (!equalsIgnoringCase(s.name, "Notes"))
          throw ScriptError{"Unsupported application " + quotedText(s.name) +
                            ": only \"Notes\" can be scripted here."};
        ++tellDepth_;
        Flow f = exec(s.body, result);
        --tellDepth_;
        return f;
      }
      case St::SetVar:
        variables_[s.name] = evalLazily(*s.a);
        return Flow::Normal;
      case St::SetProp:
        setProperty(s);
        return Flow::Normal;
      case St::Return:
        result = s.a ? eval(*s.a) : Value{};
        return Flow::Return;
      case St::Repeat: {
        Value list = eval(*s.a);
        if (list.kind != Value::List)
          throw ScriptError{"Can’t repeat with " + s.name + " in " + describe(list) + "."};
        for (Value& item : list.list) {
          variables_[s.name] = std::move(item);
          Flow f = exec(s.body, result);
          if (f == Flow::ExitRepeat) break;
          if (f == Flow::Return) return f;
        }
        return Flow::Normal;
      }
      case St::If: {
        Value cond = eval(*s.a);
        if (cond.kind != Value::Boolean)
          throw ScriptError{"Can’t make " + describe(cond) + " into type boolean."};
        return cond.boolean ? exec(s.body, result) : Flow::Normal;
      }
      case St::Try: {
        // A failing statement ends the block; what it did before failing stays done.
        int depth = tellDepth_;
        try {
          return exec(s.body, result);
        } catch (const ScriptError&) {
          tellDepth_ = depth;
          return Flow::Normal;
        }
      }
      case St::ExitRepeat:
        return Flow::ExitRepeat;
      case St::Delete: {
        Value target = eval(*s.a);
        if (target.kind != Value::NoteRef) notesError("Can’t delete " + describe(target) + ".");
        if (auto r = store_.remove(*target.note); !r) notesError(r.error());
        return Flow::Normal;
      }
      case St::Move: {
        Value what = eval(*s.a);
        Value where = eval(*s.b);
        if (what.kind != Value::NoteRef || where.kind != Value::Folder)
          notesError("Can’t move " + describe(what) + " to " + describe(where) + ".");
        if (auto r = store_.move(*what.note, where.account, where.text); !r) notesError(r.error());
        return Flow::Normal;
      }
    }
    return Flow::Normal;
  }

  void setProperty(const Stmt& s) {
    Value target = eval(*s.a);
    Value value = eval(*s.b);
    if (target.kind != Value::NoteRef || (s.name != "body" && s.name != "name"))
      notesError("Can’t set " + s.name + " of " + describe(target) + ".");
    std::string text = asText(value);
    auto r =
        s.name == "body" ? store_.setBody(*target.note, text) : store_.setName(*target.note, text);
    if (!r) notesError(r.error());
  }

  void requireNotes(const Expr& e) {
    if (tellDepth_ == 0)
      throw ScriptError{"Can’t get " + e.text +
                        ": it is only known inside a tell block for "
                        "the application \"Notes\"."};
  }

  std::string asText(const Value& v) {
    switch (v.kind) {
      case Value::Text:
        return v.text;
      case Value::Integer:
        return std::to_string(v.integer);
      case Value::Boolean:
        return v.boolean ? "true" : "false";
      case Value::Date:
        return formatDate_(v.date);
      default:
        throw ScriptError{"Can’t make " + describe(v) + " into type string."};
    }
  }

  // A store that cannot be read fails the script; it never reads as an empty one.
  template <typename T>
  static T orFail(tl::expected<T, std::string> read) {
    if (!read) notesError(read.error());
    return std::move(*read);
  }

  Value elements(const std::string& cls, const Value* container) {
    Value out;
    out.kind = Value::List;
    auto addFolderNotes = [&](const std::string& account, const std::string& folder) {
      for (NotePtr& n : orFail(store_.notes(account, folder)))
        out.list.push_back(Value::ofNote(std::move(n)));
    };
    if (cls == "accounts") {
      if (container) notesError("Can’t get accounts of " + describe(*container) + ".");
      for (auto& a : orFail(store_.accounts())) out.list.push_back(Value::ofAccount(a));
    } else if (cls == "folders") {
      if (container && container->kind != Value::Account)
        notesError("Can’t get folders of " + describe(*container) + ".");
      for (auto& a :
           container ? std::vector<std::string>{container->text} : orFail(store_.accounts()))
        for (auto& f : orFail(store_.folders(a))) out.list.push_back(Value::ofFolder(a, f));
    } else {
      if (!container) {
        for (auto& a : orFail(store_.accounts()))
          for (auto& f : orFail(store_.folders(a))) addFolderNotes(a, f);
      } else if (container->kind == Value::Account) {
        for (auto& f : orFail(store_.folders(container->text))) addFolderNotes(container->text, f);
      } else if (container->kind == Value::Folder) {
        addFolderNotes(container->account, container->text);
      } else {
        notesError("Can’t get notes of " + describe(*container) + ".");
      }
    }
    return out;
  }

  Value byName(const Expr& e) {
    requireNotes(e);
    Value nameValue = eval(*e.a);
    std::string name = asText(nameValue);
    std::optional<Value> container;
    if (e.b) container = eval(*e.b);
    Value all = elements(e.text + "s", container ? &*container : nullptr);
    for (Value& v : all.list) {
      const std::string& candidate = v.kind == Value::NoteRef ? v.note->name : v.text;
      if (equalsIgnoringCase(candidate, name)) return std::move(v);
    }
    std::string reference = e.text + " " + quotedText(name);
    if (container) reference += " of " + describe(*container);
    notesError("Can’t get " + reference + ".");
  }

  Value property(const Expr& e) {
    Value target = eval(*e.a);
    const std::string& p = e.text;
    switch (target.kind) {
      case Value::Account:
        if (p == "id") return Value::ofIdentifier(accountId(target.text));
        if (p == "name") return Value::ofText(target.text);
        break;
      case Value::Folder:
        if (p == "id") return Value::ofIdentifier(folderId(target.account, target.text));
        if (p == "name") return Value::ofText(target.text);
        if (p == "container") return Value::ofAccount(target.account);
        break;
      case Value::NoteRef: {
        const Note& n = *target.note;
        if (p == "id") return Value::ofIdentifier(n.id);
        if (p == "name") return Value::ofText(n.name);
        if (p == "body") return Value::ofText(n.body);
        if (p == "plaintext") return Value::ofPendingPlaintext(n.body);
        if (p == "container") return Value::ofFolder(n.account, n.folder);
        Value d;
        d.kind = Value::Date;
        if (p == "modification date") {
          d.date = n.modified;
          return d;
        }
        if (p == "creation date") {
          d.date = n.created;
          return d;
        }
        break;
      }
      default:
        break;
    }
    notesError("Can’t get " + p + " of " + describe(target) + ".");
  }

  Value eval(const Expr& e) {
    Value v = evalLazily(e);
    v.derivePending();
    return v;
  }

  // eval, except that a note's plain text may be left to derive (Value::pendingHtml).
  Value evalLazily(const Expr& e) {
    switch (e.kind) {
      case Ex::String:
        return Value::ofText(e.text);
      case Ex::Integer: {
        Value v;
        v.kind = Value::Integer;
        v.integer = e.number;
        return v;
      }
      case Ex::Variable: {
        auto it = variables_.find(e.text);
        if (it == variables_.end())
          throw ScriptError{"The variable " + e.text + " is not defined."};
        return it->second;
      }
      case Ex::Property:
        return property(e);
      case Ex::Elements: {
        requireNotes(e);
        if (!e.a) return elements(e.text, nullptr);
        Value container = eval(*e.a);
        return elements(e.text, &container);
      }
      case Ex::ByName:
        return byName(e);
      case Ex::Concat: {
        Value left = eval(*e.a);
        Value right = eval(*e.b);
        if (left.kind != Value::Text)
          throw ScriptError{"Can’t join " + describe(left) + " and " + describe(right) +
                            ": only text can be joined."};
        left.text += asText(right);
        left.identifier = false;
        return left;
      }
      case Ex::Add: {
        Value left = eval(*e.a);
        Value right = eval(*e.b);
        if (left.kind != Value::Integer || right.kind != Value::Integer)
          throw ScriptError{"Can’t add " + describe(left) + " and " + describe(right) + "."};
        Value v;
        v.kind = Value::Integer;
        if (__builtin_add_overflow(left.integer, right.integer, &v.integer))
          throw ScriptError{"The result of an addition is too large."};
        return v;
      }
      case Ex::Ge: {
        Value left = eval(*e.a);
        Value right = eval(*e.b);
        if (left.kind != Value::Integer || right.kind != Value::Integer)
          throw ScriptError{"Can’t compare " + describe(left) + " with " + describe(right) + "."};
        Value v;
        v.kind = Value::Boolean;
        v.boolean = left.integer >= right.integer;
        return v;
      }
      case Ex::Contains: {
        Value left = evalLazily(*e.a);
        Value right = eval(*e.b);
        Value v;
        v.kind = Value::Boolean;
        // A note's text is derived only when its markup does not already rule a match out.
        if (left.pendingHtml && right.kind == Value::Text &&
            !plaintextMayContain(*left.pendingHtml, foldCase(right.text)))
          return v;
        left.derivePending();
        v.boolean = containsIgnoringCaseQuickly(asText(left), asText(right));
        return v;
      }
      case Ex::Is: {
        Value left = eval(*e.a);
        Value right = eval(*e.b);
        Value v;
        v.kind = Value::Boolean;
        if (left.kind == Value::Text && right.kind == Value::Text) {
          // Text ignores case, as the scripting language does; an identifier does not, so
          // two notes whose ids differ only in case are never taken for each other.
          v.boolean = left.identifier || right.identifier
                          ? left.text == right.text
                          : equalsIgnoringCase(left.text, right.text);
        } else if (left.kind == Value::Integer && right.kind == Value::Integer) {
          v.boolean = left.integer == right.integer;
        } else if (left.kind == Value::NoteRef && right.kind == Value::NoteRef) {
          v.boolean = left.note->file == right.note->file;
        } else {
          v.boolean = false;
        }
        return v;
      }
      case Ex::AsString:
        return Value::ofText(asText(eval(*e.a)));
      case Ex::Make:
        return makeNote(e);
    }
    throw ScriptError{"Unsupported expression."};
  }

  Value makeNote(const Expr& e) {
    requireNotes(e);
    Value at = eval(*e.a);
    std::string name;
    std::string body;
    for (const auto& [key, valueExpr] : e.fields) {
      Value v = eval(*valueExpr);
      if (key == "name") {
        name = asText(v);
      } else if (key == "body") {
        body = asText(v);
      } else {
        notesError("Can’t make a note with the property " + key + ".");
      }
    }
    tl::expected<NotePtr, std::string> made = tl::unexpected(std::string());
    if (at.kind == Value::Folder) {
      made = store_.makeNote(at.account, at.text, name, body);
    } else if (at.kind == Value::Account) {
      made = store_.makeNote(at.text, "", name, body);
    } else {
      notesError("Can’t make a new note at " + describe(at) + ".");
    }
    if (!made) notesError(made.error());
    return Value::ofNote(std::move(*made));
  }

  NoteStore& store_;
  const DateFormatter& formatDate_;
  std::map<std::string, Value, std::less<>> variables_;
  int tellDepth_ = 0;
};

}  // namespace

ScriptHost::ScriptHost(NoteStore& store, DateFormatter formatDate)
    : store_(store), formatDate_(std::move(formatDate)) {}

tl::expected<std::string, std::string> ScriptHost::run(std::string_view source) {
  try {
    Program program = Parser(lex(source)).parseProgram();
    std::optional<StoreLock> lock;
    if (program.changesNotes) {
      auto taken = store_.lockForWriting();
      if (!taken) return tl::unexpected(std::string(kNotesError) + taken.error());
      lock.emplace(std::move(*taken));
    }
    return Interpreter(store_, formatDate_).run(program);
  } catch (const ScriptError& e) {
    return tl::unexpected(e.message);
  }
}

}  // namespace quibex::notes
