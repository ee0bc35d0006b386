// The JSON form of log entries.
#include <type_traits>

#include "common/errors.h"
#include "common/json.h"
#include "storage/wal/entry.h"

namespace morvane::storage::wal {

namespace {

// Turns a log entry into its compact JSON text. json_encode visits the variant, and the branch for
// the held type starts a writer with its tag, chains one call per field and ends with finish,
// which hands the text over. The writer appends to one string and keeps no record of its keys, so
// their order and uniqueness rest on the branches. decode_object matches the same tags and keys by
// name, so both sides must change together.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string_view op) {
    out_ = "{\"op\":";
    json::write_string(out_, op);
  }
  ObjectWriter& str(std::string_view key, std::string_view value) {
    this->key(key);
    json::write_string(out_, value);
    return *this;
  }
  // An empty list is still written, as [], because the decoder refuses an entry whose list key is
  // missing.
  ObjectWriter& strs(std::string_view key, const std::vector<std::string>& values) {
    this->key(key);
    out_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_.push_back(',');
      json::write_string(out_, values[i]);
    }
    out_.push_back(']');
    return *this;
  }
  // Does not look for NaN or infinity itself: WalWriter runs check_entry, which refuses them,
  // before it encodes.
  ObjectWriter& floats(std::string_view key, const std::vector<float>& values) {
    this->key(key);
    out_.push_back('[');
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out_.push_back(',');
      json::write_f32(out_, values[i]);
    }
    out_.push_back(']');
    return *this;
  }
  ObjectWriter& i64(std::string_view key, int64_t v) {
    this->key(key);
    out_ += std::to_string(v);
    return *this;
  }
  // Moves the text out, so this must be the last call on a writer.
  std::string finish() {
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void key(std::string_view k) {
    // No check for a first member is needed: the constructor has already written "op", so a comma
    // is right before each key.
    out_.push_back(',');
    json::write_string(out_, k);
    out_.push_back(':');
  }
  std::string out_;
};

}  // namespace

std::string json_encode(const WalEntry& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The test must be constexpr: with a plain if, every branch would have to compile for
        // every entry type, and Remove has no payload. Remove{"a"} gives
        // {"op":"remove","slug":"a"}.
        if constexpr (std::is_same_v<T, Put>) {
          return ObjectWriter("put").str("slug", v.slug).str("payload", v.payload).finish();
        } else if constexpr (std::is_same_v<T, Remove>) {
          return ObjectWriter("remove").str("slug", v.slug).finish();
        } else if constexpr (std::is_same_v<T, Link>) {
          return ObjectWriter("link").str("from", v.from).str("to", v.to).str("edge_type", v.edge_type).finish();
        } else if constexpr (std::is_same_v<T, LinkMeta>) {
          return ObjectWriter("link_meta").str("from", v.from).str("to", v.to).str("edge_type", v.edge_type)
              .str("meta", v.meta).finish();
        } else if constexpr (std::is_same_v<T, Unlink>) {
          return ObjectWriter("unlink").str("from", v.from).str("to", v.to).str("edge_type", v.edge_type).finish();
        } else if constexpr (std::is_same_v<T, CreateTable>) {
          return ObjectWriter("create_table").str("collection", v.collection).str("schema_json", v.schema_json)
              .finish();
        } else if constexpr (std::is_same_v<T, PutVector>) {
          return ObjectWriter("put_vector").str("slug", v.slug).str("field", v.field).floats("data", v.data)
              .finish();
        } else if constexpr (std::is_same_v<T, CreateIndex>) {
          ObjectWriter w("create_index");
          w.str("collection", v.collection).str("method", v.method).strs("fields", v.fields);
          // The decoder leaves options empty when the key is absent, so the entry still compares
          // equal after a round trip.
          if (!v.options.empty()) w.str("options", v.options);
          return w.finish();
        } else if constexpr (std::is_same_v<T, DropTable>) {
          return ObjectWriter("drop_table").str("collection", v.collection).finish();
        } else if constexpr (std::is_same_v<T, DropIndex>) {
          return ObjectWriter("drop_index").str("collection", v.collection).str("method", v.method)
              .str("field", v.field).finish();
        } else if constexpr (std::is_same_v<T, AlterTable>) {
          return ObjectWriter("alter_table").str("collection", v.collection).str("op_json", v.op_json).finish();
        } else if constexpr (std::is_same_v<T, Update>) {
          return ObjectWriter("update").str("steps_json", v.steps_json).str("updates_json", v.updates_json)
              .i64("now_ms", v.now_ms).finish();
        } else if constexpr (std::is_same_v<T, TxnBegin>) {
          return ObjectWriter("txn_begin").finish();
        } else if constexpr (std::is_same_v<T, TxnEnd>) {
          return ObjectWriter("txn_end").finish();
        } else {
          // Unknown ends here, and so would a type added to the variant without a branch above: it
          // would compile, be written as "unknown" and be skipped by replay.
          return ObjectWriter("unknown").finish();
        }
      },
      e);
}

std::string encode_entry(const WalEntry& e, bool binary) { return binary ? binary_encode(e) : json_encode(e); }

}  // namespace morvane::storage::wal
