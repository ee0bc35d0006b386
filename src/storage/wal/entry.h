// Log entries: one logged change each, with a JSON form (an object tagged by
// "op") and a binary form (a one-byte tag, then the fields).
//
// Binary form, all integers little-endian:
//   tag u8, then each field in declaration order:
//     text          u32 byte length, UTF-8 bytes
//     list of f32   u32 count, count x 4 bytes (IEEE bit patterns)
//     list of text  u32 count, count texts
//     i64           8 bytes, two's complement
//   Tags: put 0, remove 1, link 2, link_meta 3, unlink 4, create_table 5,
//   put_vector 6, create_index 7, drop_table 8, drop_index 9, alter_table 10,
//   txn_begin 11, txn_end 12, update 13; any other tag reads as Unknown.
//   create_index ends with its options text only when it has one.
//   Bytes after the last field are ignored.
// JSON form: {"op":"<tag>", fields in declaration order}, compact;
// create_index has "options" only when it has one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::storage::wal {

struct Put {
  std::string slug;
  std::string payload;
  bool operator==(const Put&) const = default;
};
struct Remove {
  std::string slug;
  bool operator==(const Remove&) const = default;
};
struct Link {
  std::string from, to, edge_type;
  bool operator==(const Link&) const = default;
};
struct LinkMeta {
  std::string from, to, edge_type, meta;
  bool operator==(const LinkMeta&) const = default;
};
struct Unlink {
  std::string from, to, edge_type;
  bool operator==(const Unlink&) const = default;
};
struct CreateTable {
  std::string collection, schema_json;
  bool operator==(const CreateTable&) const = default;
};
struct PutVector {
  std::string slug, field;
  std::vector<float> data;
  // Bitwise comparison so that NaN components compare equal to themselves.
  bool operator==(const PutVector& o) const;
};
struct CreateIndex {
  std::string collection, method;
  std::vector<std::string> fields;
  // The index's parameters as a JSON object text (an hnsw index's WITH
  // clause); empty when the statement gave none, and then left out of both
  // forms, so entries without it read as they always did.
  std::string options = {};
  bool operator==(const CreateIndex&) const = default;
};
struct DropTable {
  std::string collection;
  bool operator==(const DropTable&) const = default;
};
struct DropIndex {
  std::string collection, method, field;
  bool operator==(const DropIndex&) const = default;
};
struct AlterTable {
  std::string collection, op_json;
  bool operator==(const AlterTable&) const = default;
};
struct Update {
  std::string steps_json, updates_json;
  int64_t now_ms = 0;
  bool operator==(const Update&) const = default;
};
struct TxnBegin {
  bool operator==(const TxnBegin&) const = default;
};
struct TxnEnd {
  bool operator==(const TxnEnd&) const = default;
};
struct Unknown {
  bool operator==(const Unknown&) const = default;
};

using WalEntry = std::variant<Put, Remove, Link, LinkMeta, Unlink, CreateTable, PutVector, CreateIndex,
                              DropTable, DropIndex, AlterTable, Update, TxnBegin, TxnEnd, Unknown>;

// Put, Remove, PutVector and Update change node data; replay uses this to
// decide whether saved text indexes can be trusted.
bool is_node_changing(const WalEntry& e);

// The payload bytes of one entry. Throws IoError only in theory (the JSON
// writer cannot fail on these field types).
std::string encode_entry(const WalEntry& e, bool binary);
// The inverse; throws IoError ("bad binary WAL frame" for the binary form).
WalEntry decode_entry(std::string_view bytes, bool binary);

std::string binary_encode(const WalEntry& e);
std::optional<WalEntry> binary_decode(std::string_view bytes);

// Cursor over one binary payload, starting after the tag byte. Each read
// returns nothing when the remaining bytes do not suffice.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes, size_t pos = 1) : bytes_(bytes), pos_(pos) {}
  std::optional<std::string> read_str();
  std::optional<int64_t> read_i64();
  std::optional<std::vector<float>> read_vec_f32();
  std::optional<std::vector<std::string>> read_vec_str();
  size_t position() const { return pos_; }

 private:
  std::optional<uint32_t> read_u32();
  std::string_view bytes_;
  size_t pos_;
};

}  // namespace morvane::storage::wal
