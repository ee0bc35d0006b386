// Reading the JSON form of log entries. Every failure is one IoError: the
// replay only needs to know that the frame is bad.
#include <cmath>

#include "common/errors.h"
#include "common/json_record.h"
#include "storage/wal/entry.h"

namespace morvane::storage::wal {

namespace {

using json::RawValue;

// The members of one entry object by declared field name; each must appear
// exactly once.
class Members {
 public:
  // Keeps a reference only, so the parsed document must outlive this object.
  explicit Members(const RawValue& obj) : obj_(obj) {}

  // Goes on after a match, since a second member of the same name must be found and refused.
  // Members nobody asks for are ignored. The result points into the document.
  const RawValue& get(std::string_view name) const {
    const RawValue* found = nullptr;
    for (size_t i = 0; i < obj_.size(); ++i) {
      if (obj_.key(i) != name) continue;
      if (found) throw JsonError("duplicate field `" + std::string(name) + "`");
      found = &obj_[i];
    }
    if (!found) throw JsonError("missing field `" + std::string(name) + "`");
    return *found;
  }
  std::string str(std::string_view name) const {
    const RawValue& v = get(name);
    if (!v.is_string()) v.invalid_type("a string");
    return v.string_value();
  }
  std::vector<std::string> strs(std::string_view name) const {
    const RawValue& v = get(name);
    v.expect_array();
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) {
      if (!item.is_string()) item.invalid_type("a string");
      out.push_back(item.string_value());
    }
    return out;
  }
  std::vector<float> floats(std::string_view name) const {
    const RawValue& v = get(name);
    v.expect_array();
    std::vector<float> out;
    out.reserve(v.size());
    for (const auto& item : v.items()) out.push_back(item.to_f32());
    return out;
  }
  int64_t i64(std::string_view name) const { return get(name).to_i64(); }
  // Stops at the first match and so does not notice duplicates; the str call that follows it does,
  // through get.
  bool has(std::string_view name) const {
    for (size_t i = 0; i < obj_.size(); ++i)
      if (obj_.key(i) == name) return true;
    return false;
  }

 private:
  const RawValue& obj_;
};

// Finds the tag wherever it stands in the object, then builds the entry from the fields that tag
// calls for.
WalEntry decode_object(const RawValue& root) {
  root.expect_object();
  const RawValue* op = nullptr;
  for (size_t i = 0; i < root.size(); ++i) {
    if (root.key(i) != "op") continue;
    if (op) throw JsonError("duplicate field `op`");
    op = &root[i];
  }
  if (!op) throw JsonError("missing field `op`");
  if (!op->is_string()) op->invalid_type("a string");
  const std::string& tag = op->string_value();
  Members m(root);
  // Braced initializers run left to right, so fields are read in declaration order and the first
  // bad one is reported: {"op":"link","from":"a"} fails with missing field `to`, not `edge_type`.
  if (tag == "put") return Put{m.str("slug"), m.str("payload")};
  if (tag == "remove") return Remove{m.str("slug")};
  if (tag == "link") return Link{m.str("from"), m.str("to"), m.str("edge_type")};
  if (tag == "link_meta") return LinkMeta{m.str("from"), m.str("to"), m.str("edge_type"), m.str("meta")};
  if (tag == "unlink") return Unlink{m.str("from"), m.str("to"), m.str("edge_type")};
  if (tag == "create_table") return CreateTable{m.str("collection"), m.str("schema_json")};
  if (tag == "put_vector") return PutVector{m.str("slug"), m.str("field"), m.floats("data")};
  if (tag == "create_index") {
    CreateIndex out{m.str("collection"), m.str("method"), m.strs("fields")};
    // Absence is valid here, unlike for other fields, and leaves options empty. When present it
    // must be a string and appear once.
    if (m.has("options")) out.options = m.str("options");
    return out;
  }
  if (tag == "drop_table") return DropTable{m.str("collection")};
  if (tag == "drop_index") return DropIndex{m.str("collection"), m.str("method"), m.str("field")};
  if (tag == "alter_table") return AlterTable{m.str("collection"), m.str("op_json")};
  if (tag == "update") return Update{m.str("steps_json"), m.str("updates_json"), m.i64("now_ms")};
  if (tag == "txn_begin") return TxnBegin{};
  if (tag == "txn_end") return TxnEnd{};
  // An unrecognized tag is no error: replay moves past the frame without calling its handler,
  // where a throw would end the replay as corrupted.
  return Unknown{};
}

}  // namespace

WalEntry json_decode(std::string_view bytes) {
  try {
    // The document must live until decode_object returns, because the root and the members found
    // are references into it. The entry owns its strings and vectors, so it can outlive both the
    // document and the input bytes.
    json::RawDocument doc = json::RawDocument::parse(bytes);
    return decode_object(doc.root());
  } catch (const JsonError& e) {
    // Callers of decode_entry thus see the same exception type for a bad payload in either form;
    // the JSON message is kept.
    throw IoError(e.what());
  }
}

}  // namespace morvane::storage::wal
