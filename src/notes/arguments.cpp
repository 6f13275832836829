#include "notes/arguments.h"

#include "base/json.h"

namespace quibex::notes {

namespace {

// Reads members of one decoded object; the first problem is kept and later reads are
// no-ops, so a decoder reads every key and asks once at the end.
class Reader {
 public:
  explicit Reader(std::string_view json) {
    auto parsed = parseJson(json);
    if (!parsed) {
      error_ = "The given data was not valid JSON. " + parsed.error();
    } else if (!parsed->is_object()) {
      error_ = "Expected a JSON object but found " + std::string(parsed->type_name()) + ".";
    } else {
      object_ = std::move(*parsed);
    }
  }

  OptText text(const char* key) {
    const Json* v = member(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) {
      wrongType(key, "a string", *v);
      return std::nullopt;
    }
    return v->get<std::string>();
  }

  std::string requiredText(const char* key) {
    if (error_.empty() && !member(key))
      error_ = "No value for the required key \"" + std::string(key) + "\".";
    return text(key).value_or("");
  }

  std::optional<std::int64_t> integer(const char* key) {
    const Json* v = member(key);
    if (!v) return std::nullopt;
    auto i = asInt(*v);
    if (!i) {
      if (v->is_number()) {
        if (error_.empty())
          error_ = "Expected an integer for the key \"" + std::string(key) +
                   "\" but found a number that is not a 64-bit integer.";
      } else {
        wrongType(key, "an integer", *v);
      }
    }
    return i;
  }

  template <typename T>
  tl::expected<T, std::string> result(T value) {
    if (!error_.empty()) return tl::unexpected(error_);
    return value;
  }

 private:
  const Json* member(const char* key) {
    if (!error_.empty()) return nullptr;
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrongType(const char* key, const char* wanted, const Json& found) {
    if (error_.empty())
      error_ = "Expected " + std::string(wanted) + " for the key \"" + key + "\" but found " +
               (found.is_number() ? std::string("a number") : std::string(found.type_name())) + ".";
  }

  Json object_ = Json::object();
  std::string error_;
};

}  // namespace

tl::expected<ListFoldersArgs, std::string> decodeListFoldersArgs(std::string_view json) {
  Reader r(json);
  ListFoldersArgs a;
  a.account = r.text("account");
  return r.result(a);
}

tl::expected<ListNotesArgs, std::string> decodeListNotesArgs(std::string_view json) {
  Reader r(json);
  ListNotesArgs a;
  a.account = r.text("account");
  a.folder = r.text("folder");
  a.limit = r.integer("limit").value_or(50);
  return r.result(a);
}

tl::expected<GetNoteArgs, std::string> decodeGetNoteArgs(std::string_view json) {
  Reader r(json);
  GetNoteArgs a;
  a.name = r.text("name");
  a.id = r.text("id");
  a.account = r.text("account");
  a.folder = r.text("folder");
  a.format = r.text("format").value_or("text");
  return r.result(a);
}

tl::expected<CreateNoteArgs, std::string> decodeCreateNoteArgs(std::string_view json,
                                                               const std::string& defaultAccount) {
  Reader r(json);
  CreateNoteArgs a;
  a.title = r.requiredText("title");
  a.body = r.text("body");
  a.folder = r.text("folder");
  a.account = r.text("account").value_or(defaultAccount);
  return r.result(a);
}

tl::expected<UpdateNoteArgs, std::string> decodeUpdateNoteArgs(std::string_view json) {
  Reader r(json);
  UpdateNoteArgs a;
  a.name = r.text("name");
  a.id = r.text("id");
  a.account = r.text("account");
  a.folder = r.text("folder");
  a.newName = r.text("newName");
  a.body = r.text("body");
  return r.result(a);
}

tl::expected<AppendNoteArgs, std::string> decodeAppendNoteArgs(std::string_view json) {
  Reader r(json);
  AppendNoteArgs a;
  a.content = r.requiredText("content");
  a.name = r.text("name");
  a.id = r.text("id");
  a.account = r.text("account");
  a.folder = r.text("folder");
  return r.result(a);
}

tl::expected<DeleteNoteArgs, std::string> decodeDeleteNoteArgs(std::string_view json) {
  Reader r(json);
  DeleteNoteArgs a;
  a.name = r.text("name");
  a.id = r.text("id");
  a.account = r.text("account");
  a.folder = r.text("folder");
  return r.result(a);
}

tl::expected<SearchNotesArgs, std::string> decodeSearchNotesArgs(std::string_view json) {
  Reader r(json);
  SearchNotesArgs a;
  a.query = r.requiredText("query");
  a.account = r.text("account");
  a.folder = r.text("folder");
  a.limit = r.integer("limit").value_or(20);
  return r.result(a);
}

tl::expected<MoveNoteArgs, std::string> decodeMoveNoteArgs(std::string_view json,
                                                           const std::string& defaultAccount) {
  Reader r(json);
  MoveNoteArgs a;
  a.targetFolder = r.requiredText("targetFolder");
  a.name = r.text("name");
  a.id = r.text("id");
  a.sourceFolder = r.text("sourceFolder");
  a.targetAccount = r.text("targetAccount").value_or(defaultAccount);
  return r.result(a);
}

}  // namespace quibex::notes
