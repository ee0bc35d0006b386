// Reading and writing fixed-layout records as JSON.
//
// Records that the engine persists as JSON (log entries, schemas, schema
// changes, plan steps, snapshot records, index keys) have a declared field
// order. They are written with members in that order (not sorted) and read
// with members in any order, with duplicates and missing fields detected.
//
// Reading is two steps:
//   1. `RawDocument::parse(text)` reads the text with the same syntax rules,
//      error texts and depth limit as `json::parse`, into a `RawValue` tree
//      that keeps object members in text order (duplicates included) and
//      numbers as their token text (so a u64 above 2^53 stays exact).
//   2. The decoding helpers below turn RawValues into record fields. Every
//      failure throws `JsonError` with the conventional text followed by
//      " at line L column C", the position where a streaming reader of the
//      same record would have stopped:
//        "missing field `x`", "duplicate field `x`",
//        "invalid length 1, expected a tuple of size 2",
//        "unknown variant `x`, expected one of `A`, `B`, `C`",
//        "invalid type: string \"a\", expected u64",
//        "invalid value: integer `-1`, expected u64".
//      Syntax errors anywhere in the text come first (step 1); decoding
//      errors come in the order the helpers meet them.
//
// Example, a record Remove with a string "slug" and an optional u64 "id",
// given as an object or as an array:
//
//   static constexpr json::Field kFields[] = {{"slug"}, {"id", json::Need::Optional}};
//   Remove r;
//   json::read_struct(v, "struct Remove", kFields, [&](size_t i, const json::RawValue& f) {
//     if (i == 0) r.slug = f.to_string();
//     else r.id = f.to_optional_u64();
//   });
//
// A variant (externally tagged enum) is a bare string for a variant without
// data, or an object with exactly one member whose key names the variant:
//
//   static constexpr std::string_view kNames[] = {"Null", "Bool", "Number", "Str"};
//   json::VariantRef t = json::read_variant(v, kNames);
//   switch (t.index) { case 0: t.unit(); ...; case 2: x = t.payload("newtype").to_f64(); ... }
//
// Writing uses `ObjectWriter`, which emits members in call order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "common/json.h"

namespace morvane::json {

struct RawSource;

// The member keys of a non-empty object, kept apart so that the many scalar
// values of a document stay small.
struct RawKeys {
  std::vector<std::string> keys;
  std::vector<size_t> ends;  // offset after each key's closing quote
};

// One JSON value as written. Offsets refer to the document's text; they make
// error positions. A RawValue lives as long as its RawDocument.
class RawValue {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Unchecked views (the kind must match).
  // The number token exactly as written ("-12", "1.5e3").
  std::string_view number_text() const { return source_text().substr(begin_, end_ - begin_); }
  // The decoded string.
  const std::string& string_value() const { return text_; }

  // Elements of an array, or members of an object in text order.
  size_t size() const { return items_.size(); }
  const RawValue& operator[](size_t i) const { return items_[i]; }
  const std::vector<RawValue>& items() const { return items_; }
  // Key of member i of an object.
  const std::string& key(size_t i) const { return keys_->keys[i]; }
  // First member with this key, or nullptr (also for non-objects).
  const RawValue* find(std::string_view key) const;

  // Typed getters with the conventional errors. `expected` overrides the
  // description of what was wanted ("u64", "a string", ...).
  uint64_t to_u64() const;
  int64_t to_i64() const;
  uint32_t to_u32() const;
  uint64_t to_usize() const { return to_uint(UINT64_MAX, "usize"); }
  // An integer within [0, max] or [min, max]; `expected` names the type in
  // errors ("u16", "i32", ...).
  uint64_t to_uint(uint64_t max, std::string_view expected) const;
  int64_t to_int(int64_t min, int64_t max, std::string_view expected) const;
  // Any JSON number; integers are rounded to nearest.
  double to_f64() const;
  float to_f32() const;
  bool to_bool() const;
  std::string to_string() const;
  const std::string& str() const;  // like to_string() without the copy
  // Null reads as no value; anything else as the getter above.
  std::optional<uint64_t> to_optional_u64() const;
  std::optional<int64_t> to_optional_i64() const;
  // null only ("expected unit").
  void to_unit() const;
  // Checks that this is an array ("invalid type: ..., expected <expected>").
  const RawValue& expect_array(std::string_view expected = "a sequence") const;
  // Checks that this is an object ("expected a map" by default).
  const RawValue& expect_object(std::string_view expected = "a map") const;
  // An array of exactly n elements read as a tuple: fewer give
  // "invalid length k, expected a tuple of size n", more give
  // "trailing characters". Non-arrays: "expected a tuple of size n".
  const RawValue& expect_tuple(size_t n) const;
  // Like expect_tuple with a custom expectation ("an array of length 3").
  const RawValue& expect_len(size_t n, std::string_view expected) const;

  // The value as a json::Value (objects sorted, last duplicate wins).
  Value to_value() const;

  // Errors at this value. `invalid_type` describes this value as the
  // unexpected one ("string \"a\"", "integer `5`", "map", ...).
  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void invalid_type(std::string_view expected) const;
  [[noreturn]] void invalid_value(std::string_view expected) const;
  // "string \"a\"", "integer `5`", "floating point `1.5`", "boolean `true`",
  // "null", "map", "sequence".
  std::string unexpected() const;
  // " at line L column C" for an error raised after reading this value
  // (after_end = true) or just before it (false).
  std::string position(bool after_end = true) const;

  // The whole text this value was read from.
  std::string_view source_text() const;
  size_t begin_offset() const { return begin_; }
  // Offset after the closing quote of member i's key (objects).
  size_t key_end_offset(size_t i) const { return keys_->ends[i]; }
  size_t end_offset() const { return end_; }

 private:
  friend class RawDocument;
  friend struct RawBuilder;
  friend struct VariantRef;

  Kind kind_ = Kind::Null;
  bool bool_ = false;
  // A number's kind and value as the reader decoded them (the bits of a
  // u64, an i64 or a double), so that the typed getters need not read the
  // token again.
  uint8_t num_kind_ = 0;
  uint64_t num_bits_ = 0;
  size_t begin_ = 0;  // offset of the first byte
  size_t end_ = 0;    // offset after the last byte
  const RawSource* src_ = nullptr;
  std::string text_;                // decoded string
  std::vector<RawValue> items_;     // array elements or member values
  // Member keys of a non-empty object; copied with the value.
  class KeysPtr {
   public:
    KeysPtr() = default;
    KeysPtr(const KeysPtr& o) : p_(o.p_ ? std::make_unique<RawKeys>(*o.p_) : nullptr) {}
    KeysPtr(KeysPtr&&) noexcept = default;
    KeysPtr& operator=(const KeysPtr& o) {
      if (this != &o) p_ = o.p_ ? std::make_unique<RawKeys>(*o.p_) : nullptr;
      return *this;
    }
    KeysPtr& operator=(KeysPtr&&) noexcept = default;
    KeysPtr& operator=(std::unique_ptr<RawKeys> p) {
      p_ = std::move(p);
      return *this;
    }
    RawKeys* operator->() const { return p_.get(); }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    std::unique_ptr<RawKeys> p_;
  };
  KeysPtr keys_;
};

struct RawSource {
  std::string text;
  RawValue root;
};

// A parsed text and its RawValue tree. Holds its own copy of the text.
// Movable; RawValues stay valid across moves.
class RawDocument {
 public:
  // Throws JsonError like json::parse.
  static RawDocument parse(std::string_view text);

  const RawValue& root() const { return state_->root; }
  std::string_view text() const { return state_->text; }
  
 private:
  std::unique_ptr<RawSource> state_;
};

// How a record field may be absent.
enum class Need : uint8_t {
  Required,   // must be present in both forms
  Optional,   // may be absent from the object form (an Option field); the
              // array form must still reach it
  Defaulted,  // may be absent from both forms (takes its default)
};

struct Field {
  std::string_view name;
  Need need = Need::Required;
};

// Which declared fields a record read saw (bit i = field i).
struct FieldSet {
  uint64_t bits = 0;
  bool has(size_t i) const { return (bits >> i) & 1; }
};

// Reads a record with the declared `fields` (at most 64) from an object
// (members in any order, unknown keys ignored) or, when allow_array, from an
// array holding the fields in declaration order. `what` names the record as
// in "struct TableSchema". For each field present, on_field(index, value) is
// called in text order, so its own errors come out in reading order.
// Errors: "invalid type: ..., expected <what>", "duplicate field `x`" (raised
// on the repeated key, before its value), "missing field `x`" (first absent
// required field in declaration order), "invalid length N, expected <what>
// with K elements", "trailing characters" (array longer than the record).
FieldSet read_struct(const RawValue& v, std::string_view what, std::span<const Field> fields,
                     absl::FunctionRef<void(size_t, const RawValue&)> on_field,
                     bool allow_array = true);

// The variant read from an externally tagged enum value.
struct VariantRef {
  size_t index = 0;                   // position in the names list
  const RawValue* value = nullptr;    // the enum value itself
  const RawValue* data = nullptr;     // member value; null for the bare-string form

  // Checks the variant carries no data: a bare string or a null member value.
  void unit() const;
  // The data of a variant that carries some; a bare string gives
  // "invalid type: unit variant, expected <kind> variant" where kind is
  // "newtype", "tuple" or "struct".
  const RawValue& payload(std::string_view kind = "newtype") const;
};

// Reads an externally tagged enum: a string naming a variant, or an object
// with exactly one member. Errors: "unknown variant `x`, expected one of
// `a`, `b`, `c`" ("`a` or `b`" for two names), "expected value" for other
// kinds of value or a second member.
VariantRef read_variant(const RawValue& v, std::span<const std::string_view> names);

// "unknown variant `x`, expected ..." text (no position).
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names);

// Writes a record's members in call order: {"a":1,"b":"x"}.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out);
  ObjectWriter& value(std::string_view key, const Value& v);
  ObjectWriter& u64(std::string_view key, uint64_t v);
  ObjectWriter& i64(std::string_view key, int64_t v);
  ObjectWriter& f64(std::string_view key, double v);
  ObjectWriter& f32(std::string_view key, float v);
  ObjectWriter& boolean(std::string_view key, bool v);
  ObjectWriter& str(std::string_view key, std::string_view v);
  ObjectWriter& null(std::string_view key);
  // A member whose value is already JSON text.
  ObjectWriter& raw(std::string_view key, std::string_view json_text);
  // Writes the key and colon; the caller appends the value to out().
  std::string& key(std::string_view key);
  std::string& out() { return out_; }
  // Writes the closing brace.
  void finish();

 private:
  std::string& out_;
  bool first_ = true;
};

// " at line L column C" for the reader stopped before byte `offset` of
// `text`: lines are 1-based, the column counts the bytes since the last line
// feed (0 at the start of a line).
std::string position_text(std::string_view text, size_t offset);

// Writes the integer forms used by records.
void write_u64(std::string& out, uint64_t v);
void write_i64(std::string& out, int64_t v);

}  // namespace morvane::json
