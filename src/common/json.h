// JSON values, reader and compact writer.
//
// Numbers keep their kind: a non-negative integer is U64 ("-0" is the
// integer 0), a negative integer I64, anything with a fraction or exponent
// F64. Objects hold
// their keys unique and in bytewise sorted order, so writing an object always
// lists keys alphabetically. Output is compact.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.h"

namespace morvane::json {

class Value;
using Array = std::vector<Value>;

// Members with unique keys kept in bytewise ascending order.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::vector<Entry>::iterator;
  using const_iterator = std::vector<Entry>::const_iterator;

  Object() = default;

  // Defined after Value: clang instantiates these bodies where they stand,
  // and Entry needs a complete Value.
  size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Inserts or replaces; returns the stored value.
  Value& set(std::string key, Value value);
  // Inserts a null member when absent.
  Value& operator[](std::string_view key);
  bool erase(std::string_view key);
  // Appends without ordering; call sort_unique() before any lookup. The last of
  // equal keys wins, as a reader of duplicate members does.
  void push_unsorted(std::string key, Value value);
  void reserve(size_t n);
  void sort_unique();

  bool operator==(const Object& other) const;

 private:
  std::vector<Entry> entries_;
};

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) { set_int(i); }
  Value(long i) { set_int(i); }
  Value(long long i) { set_int(i); }
  Value(unsigned u) : v_(uint64_t{u}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_u64() const { return kind() == Kind::U64; }
  bool is_i64() const { return kind() == Kind::I64; }
  bool is_f64() const { return kind() == Kind::F64; }
  bool is_number() const { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64_raw() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Any number as a double (integers rounded to nearest); 0 for non-numbers.
  double number() const;
  // The value as u64 / i64 when it is an integer that fits exactly.
  bool get_u64(uint64_t& out) const;
  bool get_i64(int64_t& out) const;

  // Member lookup on an object; null pointer when not an object or absent.
  const Value* get(std::string_view key) const;

  bool operator==(const Value& other) const { return v_ == other.v_; }
  bool operator!=(const Value& other) const { return !(v_ == other.v_); }

 private:
  template <typename I>
  void set_int(I i) {
    if (i >= 0) v_ = static_cast<uint64_t>(i); else v_ = static_cast<int64_t>(i);
  }
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }
inline void Object::reserve(size_t n) { entries_.reserve(n); }

// An object built from members given one at a time in any order (a row of
// select items, say): a later member of a key replaces an earlier one, or
// removes it when given through `drop`. The members are sorted once, in
// `finish`, so n of them cost n log n, where n calls of Object::set cost n².
class ObjectBuilder {
 public:
  // Starts from `base`, whose members the ones given here replace.
  explicit ObjectBuilder(Object base = {}) : base_(std::move(base)) {}
  void reserve(size_t n) { items_.reserve(n); }
  void set(std::string key, Value value);
  void drop(std::string key);
  Object finish() &&;

 private:
  struct Item {
    std::string key;
    std::optional<Value> value;  // none: dropped
  };
  Object base_;
  std::vector<Item> items_;
};

// Most arrays and objects open at once; the text opening one more is refused.
inline constexpr int kMaxDepth = 127;

// Reads one value; anything but white space after it is an error. Errors are
// JsonError with the text "<description> at line L column C".
Value parse(std::string_view text);
// The same over raw bytes (strings must hold well-formed UTF-8).
Value parse_bytes(std::span<const uint8_t> bytes);
// Reads a whole file as one JSON value (IoError when it cannot be read).
Value parse_file(const std::string& path);
// One outermost member asked of outline_object: how often the text holds it,
// the kind of its last value, and that value when it is a string.
struct OutlineMember {
  std::string_view name;
  uint32_t count = 0;
  Kind kind = Kind::Null;
  std::string string;
};
struct Outline {
  bool object = false;         // the text is one object
  bool nested_object = false;  // some outermost member holds an object
};
// Reads `text` as parse does (same checks, same errors) without building the
// tree, and reports only the outermost members named in `members`.
Outline outline_object(std::string_view text, std::span<OutlineMember> members);
// The whole contents of a file (IoError "<reason> (os error N)" on failure).
std::string read_file(const std::string& path);

// Compact text of a value.
std::string to_string(const Value& v);
void write(std::string& out, const Value& v);
// A string with its quotes and escapes.
void write_string(std::string& out, std::string_view s);
// Printable ASCII other than quote and backslash: the characters a JSON
// string holds as they stand, without an escape.
inline bool plain_string_char(char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; }
// Shortest round-trip float text: "1.0" for integral values, exponent form
// outside 1e-5 <= |x| < 1e16, null when not finite.
void write_f64(std::string& out, double d);
// The same rule applied to the shortest round-trip digits of a 32-bit float.
void write_f32(std::string& out, float f);
// "[a,b,...]" of 32-bit floats written as write_f32 writes each.
void write_f32_list(std::string& out, std::span<const float> xs);

}  // namespace morvane::json
