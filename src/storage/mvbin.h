// mvbin: the compact binary form of one JSON value, and the field table that
// maps object keys to small integer ids.
//
// Value encoding: one tag byte, then
//   0 null | 1 false | 2 true
//   3 integer in the i64 range (u64 < 2^63 or negative): uv(zigzag(v))
//   4 float: 8 bytes IEEE 754 binary64 little-endian (never NaN or infinite)
//   5 unsigned integer >= 2^63: uv(v)
//   6 string: uv(n), n bytes of UTF-8
//   7 array: uv(count), the elements
//   8 object: uv(count), then per member in ascending key order uv(field id), value
//   11 zstd string: uv(n) string length, uv(c), c bytes of one zstd frame;
//      n is at most 64 c (a string that compresses further is written as 6)
// Tags 9, 10 and above 11 are invalid. uv is unsigned LEB128, at most ten
// bytes; the tenth byte carries only bit 63 and must have its high bit clear.
//
// Record (payload record kind 0x02): 0x02, u32 LE CRC-32 of bytes 5.., value.
//
// Field table frame ("field_table.bin", ".1", ".2", three identical copies):
//   0  4  "MVFT"
//   4  1  version 1
//   5  4  u32 LE CRC-32 of bytes 9..end
//   9  .. uv(name count), then per name uv(byte length) and its UTF-8 bytes,
//         in id order. Bytes after the last name are ignored.
//
// Decoding never throws and never reads outside its input: a damaged value is
// a failure (none), and counts and lengths are bounded by the bytes that remain
// before anything is reserved.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "common/json.h"

namespace morvane::storage::mvbin {

inline constexpr uint8_t kRecordKind = 0x02;
inline constexpr size_t kRecordHeader = 5;
// Nesting deeper than this fails to decode; JSON texts the reader accepts
// never come near it.
inline constexpr int kMaxDecodeDepth = json::kMaxDepth + 1;

struct StrHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StrEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Key names in id order and the map back from name to id. The table only
// grows: an id, once handed out, always names the same key, so records
// written before the table grew still decode.
class FieldTable {
 public:
  FieldTable() = default;

  // An empty table.
  static FieldTable make_default() { return FieldTable(); }
  // The table held by a frame, or none when the frame is not valid.
  static std::optional<FieldTable> from_frame(std::string_view frame);
  // The frame of the table.
  std::string to_frame() const;

  const std::vector<std::string>& names() const { return names_; }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  std::optional<uint32_t> id_of(std::string_view name) const;
  // The id of a name, appending it when new.
  uint32_t intern(std::string_view name);
  // The name of an id as a JSON string followed by ':' (id < size()).
  const std::string& key_text(uint32_t id) const { return key_texts_[id]; }

 private:
  void add_key_text(std::string_view name);
  // Appends; a name listed twice maps to its later position (frames only).
  void push(std::string name);

  std::vector<std::string> names_;
  std::vector<std::string> key_texts_;
  absl::flat_hash_map<std::string, uint32_t, StrHash, StrEq> ids_;
};

// The three copies of the saved table, in the order they are tried.
inline constexpr const char* kFieldTableFiles[3] = {"field_table.bin", "field_table.bin.1", "field_table.bin.2"};

// The first copy in `dir` that can be read and whose frame is accepted, or an
// empty table when none is.
FieldTable load_field_table(const std::string& dir);
// Writes the frame to the three copies in order, each through "<name>.tmp",
// a sync and a rename. Throws IoError on the first failure.
void save_field_table(const std::string& dir, const FieldTable& table);

// The mvbin record (0x02, CRC, value) of one value; may add names to the table.
std::string encode(const json::Value& value, FieldTable& table, bool compress_strings);
// Appends to `out` the record `encode` gives when every object key of the
// value already has an id in the table, and returns true; returns false, with
// `out` as it was, when one has not. As the table only gains names, the bytes
// are those `encode` gives with any later state of it.
bool encode_known(const json::Value& value, const FieldTable& table, bool compress_strings, std::string& out);
// What encode_text_known made of a text.
enum class TextEncoding : uint8_t {
  kDone,         // the record is appended to `out`
  kUnknownName,  // an object key has no id in the table yet
  kWideInteger,  // an integer the reader does not give back as written: -0, or one beyond both 64-bit ranges
};
// What encode_text_known keeps from one call to the next: its buffers, and
// the field ids and member orders it has worked out. One serves one thread
// and one table, which may gain names meanwhile but must not otherwise
// change.
class TextEncodeMemo {
 public:
  TextEncodeMemo();
  ~TextEncodeMemo();
  TextEncodeMemo(const TextEncodeMemo&) = delete;
  TextEncodeMemo& operator=(const TextEncodeMemo&) = delete;
  struct State;

 private:
  friend TextEncoding encode_text_known(std::string_view, const FieldTable&, bool, std::string&, TextEncodeMemo&);
  std::unique_ptr<State> state_;
};
// Appends to `out` the record `encode_known` gives for json::parse(text),
// without building the value, and returns kDone. Any other outcome leaves
// `out` as it was; a text that is not JSON throws JsonError, as parse does.
TextEncoding encode_text_known(std::string_view text, const FieldTable& table, bool compress_strings,
                               std::string& out, TextEncodeMemo& memo);
// Appends one value encoding to `out`.
void enc_value(const json::Value& value, FieldTable& table, bool compress_strings, std::string& out);
// Decodes one value at `pos` and advances past it; none on any fault.
std::optional<json::Value> dec_value(std::string_view bytes, size_t& pos, const FieldTable& table);
// Appends one value as compact JSON text (keys sorted) and advances past it;
// false on any fault, with `out` as it was. The same text as json::write of
// dec_value's result, without building the value.
bool dec_value_text(std::string_view bytes, size_t& pos, const FieldTable& table, std::string& out);
// Steps over one value without building it; false on any fault.
bool skip_value(std::string_view bytes, size_t& pos);
// Reads one uv and advances past it.
std::optional<uint64_t> get_uv(std::string_view bytes, size_t& pos);
// Appends the shortest uv of `v`.
void put_uv(std::string& out, uint64_t v);
// The value of one top-level member of the object held by a record (checksum
// verified), or none.
std::optional<json::Value> get_field(std::string_view record, std::string_view name, const FieldTable& table);
// True when the record has the 0x02 header and its checksum matches.
bool record_valid(std::string_view record);
// True when the record is valid and every field id in it has a name in
// `table`; cheaper than decoding.
bool record_decodes(std::string_view record, const FieldTable& table);
// The compact JSON text of a whole record (checksum verified), or none.
std::optional<std::string> decode_record_text(std::string_view record, const FieldTable& table);
// The value of a whole record (checksum verified), or none.
std::optional<json::Value> decode_record(std::string_view record, const FieldTable& table);

}  // namespace morvane::storage::mvbin
