/*
 * Turns JSON text into a tree of RawValue nodes that keep their source offsets, reads typed
 * values, records and tagged variants out of that tree, and appends JSON objects to a string.
 * RawDocument::parse copies the text, lets the reader drive RawBuilder through its callbacks, and
 * stores the finished root beside the copied text. Kinds, ranges and lengths are checked later,
 * when a caller asks for a value, and a mismatch throws JsonError with a position computed from
 * the stored offsets and that text. read_struct and read_variant build on these accessors to match
 * keys or positions against a caller's tables. ObjectWriter is independent of the tree and depends
 * on its calls being made in output order.
 */
#include "common/json_record.h"

#include <cmath>

#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/errors.h"
#include "common/float_narrow.h"
#include "common/json_reader.h"

namespace morvane::json {

// Callers keep copies of parsed values.
static_assert(std::is_copy_constructible_v<RawValue> && std::is_nothrow_move_constructible_v<RawValue>);

// Builds the RawValue tree. The values of all open containers wait on one
// stack; closing a container moves them into exactly sized vectors.
struct RawBuilder {
  // A container whose closing bracket has not been reached. start and key_start are the stack
  // heights at its opening, so whatever lies above them when it closes belongs to it.
  struct Frame {
    RawValue::Kind kind;
    size_t begin;
    size_t start;      // first pending value
    size_t key_start;  // first pending key
  };
  const RawSource* src = nullptr;
  std::vector<RawValue> values;
  std::vector<std::string> keys;
  // Runs parallel to keys: entry i is the source offset stored for keys[i], used later to place
  // duplicate-field and unknown-variant errors.
  std::vector<size_t> key_ends;
  std::vector<Frame> frames;

  // A new value on the pending stack, built in place.
  RawValue& add(RawValue::Kind k, size_t b, size_t e) {
    // The returned reference holds until the next push, which may reallocate the stack, so callers
    // fill in the payload at once.
    RawValue& v = values.emplace_back();
    v.kind_ = k;
    v.begin_ = b;
    v.end_ = e;
    v.src_ = src;
    return v;
  }
  void close(size_t e);
  // Empties the stacks, dropping buffers that a large document grew.
  void trim() {
    // clear() keeps a vector's capacity, so swapping with an empty temporary is what gives the
    // memory back. The limit counts elements, not bytes; smaller buffers are kept for the next
    // parse.
    if (values.capacity() > 16384) std::vector<RawValue>().swap(values);
    if (keys.capacity() > 16384) std::vector<std::string>().swap(keys);
    values.clear();
    keys.clear();
  }

  void null(size_t b, size_t e) { add(RawValue::Kind::Null, b, e); }
  void boolean(bool v, size_t b, size_t e) { add(RawValue::Kind::Bool, b, e).bool_ = v; }
  void number(const detail::Number& n, size_t b, size_t e) {
    RawValue& v = add(RawValue::Kind::Number, b, e);
    // All three number kinds share one 64-bit field, and num_kind_ tells stored() how to read it
    // back. For example, -1 is kept as 0xFFFFFFFFFFFFFFFF and the cast in stored() restores -1,
    // while a double is copied bit for bit without conversion.
    v.num_kind_ = static_cast<uint8_t>(n.kind);
    switch (n.kind) {
      case detail::NumKind::U64: v.num_bits_ = n.u; break;
      case detail::NumKind::I64: v.num_bits_ = static_cast<uint64_t>(n.i); break;
      case detail::NumKind::F64: std::memcpy(&v.num_bits_, &n.d, sizeof n.d); break;
    }
  }
  // The number stored by number() above.
  static detail::Number stored(const RawValue& v) {
    detail::Number n{static_cast<detail::NumKind>(v.num_kind_), 0, 0, 0.0};
    switch (n.kind) {
      case detail::NumKind::U64: n.u = v.num_bits_; break;
      case detail::NumKind::I64: n.i = static_cast<int64_t>(v.num_bits_); break;
      case detail::NumKind::F64: std::memcpy(&n.d, &v.num_bits_, sizeof n.d); break;
    }
    return n;
  }
  void string(std::string_view s, size_t b, size_t e) {
    add(RawValue::Kind::String, b, e).text_.assign(s.data(), s.size());
  }
  // The key is pushed before its value is read. A key whose value is itself an object therefore
  // lies below the inner frame's key_start and is left for the outer object.
  void key(std::string_view k, size_t key_end) {
    keys.emplace_back(k);
    key_ends.push_back(key_end);
  }
  void begin_array(size_t b) { frames.push_back({RawValue::Kind::Array, b, values.size(), keys.size()}); }
  void end_array(size_t e) { close(e); }
  void begin_object(size_t b) { frames.push_back({RawValue::Kind::Object, b, values.size(), keys.size()}); }
  void end_object(size_t e) { close(e); }
};

// Replaces the pending children of the innermost container by the container itself. For [1,[2,3]]
// the inner frame has start 1: closing it moves 2 and 3 out, cuts the stack back to one value and
// pushes the inner array, so the outer close finds two children from index 0.
void RawBuilder::close(size_t e) {
  Frame f = frames.back();
  frames.pop_back();
  std::vector<RawValue> items;
  items.reserve(values.size() - f.start);
  for (size_t i = f.start; i < values.size(); ++i) items.push_back(std::move(values[i]));
  // The children must be moved out and the stack cut before add(), so that the container lands in
  // the slot its first child held.
  values.resize(f.start);
  RawValue& v = add(f.kind, f.begin, e);
  v.items_ = std::move(items);
  // An empty object gets no key table, so keys_ is null for it and readers of keys_ have to allow
  // for that.
  if (f.kind == RawValue::Kind::Object && keys.size() > f.key_start) {
    v.keys_ = std::make_unique<RawKeys>();
    v.keys_->keys.reserve(keys.size() - f.key_start);
    for (size_t i = f.key_start; i < keys.size(); ++i) v.keys_->keys.push_back(std::move(keys[i]));
    v.keys_->ends.assign(key_ends.begin() + static_cast<std::ptrdiff_t>(f.key_start), key_ends.end());
    keys.resize(f.key_start);
    key_ends.resize(f.key_start);
  }
}

namespace {

// Rust-style debug quoting of a string, as error texts show it.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // The loop variable is unsigned so that bytes from 0x80 up do not compare as below 0x20 where
  // char is signed. They are copied unchanged, which keeps UTF-8 sequences whole.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          char* e = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(c), 16).ptr;
          out += "\\u{";
          out.append(buf, static_cast<size_t>(e - buf));
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

// ---------------------------------------------------------------- RawDocument

RawDocument RawDocument::parse(std::string_view text) {
  RawDocument doc;
  // The source lives on the heap, so the src pointers held by the values stay valid when the
  // RawDocument itself is moved.
  doc.state_ = std::make_unique<RawSource>();
  doc.state_->text.assign(text.data(), text.size());
  // The stacks stay with the thread so that a stream of records (a log
  // replay) does not allocate them again for every record.
  thread_local RawBuilder b;
  b.src = doc.state_.get();
  // The builder is reused, and a parse that threw can leave open frames and key offsets behind,
  // which trim() does not clear. Starting without these resets would attach new values to old
  // containers.
  b.values.clear();
  b.keys.clear();
  b.key_ends.clear();
  b.frames.clear();
  detail::Reader<RawBuilder> r(doc.state_->text, b);
  try {
    r.run();
  } catch (...) {
    // Drops the partial tree before passing the error on, so a failed large document does not hold
    // its buffers in the thread.
    b.trim();
    throw;
  }
  // After a successful run every container has been folded into its parent, which leaves the root
  // at the front. It must be moved out before trim() clears the stack.
  doc.state_->root = std::move(b.values.front());
  b.trim();
  return doc;
}

// ---------------------------------------------------------------- RawValue

std::string_view RawValue::source_text() const { return src_ ? std::string_view(src_->text) : std::string_view(); }

// Linear search that returns the first match when a key is repeated. A value that is not an object
// gives null rather than an error, the same as an absent key.
const RawValue* RawValue::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  if (!keys_) return nullptr;
  for (size_t i = 0; i < keys_->keys.size(); ++i) {
    if (keys_->keys[i] == key) return &items_[i];
  }
  return nullptr;
}

std::string RawValue::position(bool after_end) const {
  return position_text(source_text(), after_end ? end_ : begin_);
}

// Throws with the position of the value's end, which suits faults noticed once the whole value has
// been read, such as a missing field.
void RawValue::fail(std::string_view message) const {
  throw JsonError(std::string(message) + position(true));
}

// Describes the value as found, for the first half of a type or value error. The number cases
// leave the backtick open and the shared return closes it.
std::string RawValue::unexpected() const {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return bool_ ? "boolean `true`" : "boolean `false`";
    case Kind::Number: {
      detail::Number n = RawBuilder::stored(*this);
      std::string out;
      switch (n.kind) {
        case detail::NumKind::U64:
          out = "integer `" + std::to_string(n.u);
          break;
        case detail::NumKind::I64:
          out = "integer `" + std::to_string(n.i);
          break;
        case detail::NumKind::F64:
          out = "floating point `";
          write_f64(out, n.d);
          break;
      }
      return out + "`";
    }
    case Kind::String: return "string " + debug_quote(text_);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return {};
}

void RawValue::invalid_type(std::string_view expected) const {
  // A container is refused before it is entered; a scalar after it is read.
  bool container = kind_ == Kind::Array || kind_ == Kind::Object;
  throw JsonError("invalid type: " + unexpected() + ", expected " + std::string(expected) + position(!container));
}

void RawValue::invalid_value(std::string_view expected) const {
  throw JsonError("invalid value: " + unexpected() + ", expected " + std::string(expected) + position(true));
}

// Separates two failures: an integer outside the range is an invalid value, while a floating point
// number or a non-number is an invalid type. With max 255, 256 gives the first and a number stored
// as F64 the second, even if it is whole.
uint64_t RawValue::to_uint(uint64_t max, std::string_view expected) const {
  if (kind_ != Kind::Number) invalid_type(expected);
  detail::Number n = RawBuilder::stored(*this);
  if (n.kind == detail::NumKind::U64) {
    if (n.u <= max) return n.u;
    invalid_value(expected);
  }
  // A number stored as I64 is refused without looking at its value, so this relies on the reader
  // storing non-negative integers as U64.
  if (n.kind == detail::NumKind::I64) invalid_value(expected);
  invalid_type(expected);
}

int64_t RawValue::to_int(int64_t min, int64_t max, std::string_view expected) const {
  if (kind_ != Kind::Number) invalid_type(expected);
  detail::Number n = RawBuilder::stored(*this);
  if (n.kind == detail::NumKind::I64) {
    if (n.i >= min && n.i <= max) return n.i;
    invalid_value(expected);
  }
  if (n.kind == detail::NumKind::U64) {
    // The test for a non-negative max comes first because casting a negative max to unsigned would
    // give a huge limit and let every small number through.
    if (max >= 0 && n.u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n.u);
    invalid_value(expected);
  }
  invalid_type(expected);
}

uint64_t RawValue::to_u64() const { return to_uint(std::numeric_limits<uint64_t>::max(), "u64"); }

int64_t RawValue::to_i64() const {
  return to_int(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64");
}

uint32_t RawValue::to_u32() const {
  // The cast loses nothing, since to_uint has already thrown for anything above the 32-bit
  // maximum.
  return static_cast<uint32_t>(to_uint(std::numeric_limits<uint32_t>::max(), "u32"));
}

// Integers are accepted as well and converted; beyond 2^53 in magnitude the result may be rounded
// to the nearest double.
double RawValue::to_f64() const {
  if (kind_ != Kind::Number) invalid_type("f64");
  detail::Number n = RawBuilder::stored(*this);
  switch (n.kind) {
    case detail::NumKind::U64: return static_cast<double>(n.u);
    case detail::NumKind::I64: return static_cast<double>(n.i);
    case detail::NumKind::F64: break;
  }
  return n.d;
}

float RawValue::to_f32() const {
  if (kind_ != Kind::Number) invalid_type("f32");
  return narrow_to_f32(to_f64());
}

bool RawValue::to_bool() const {
  if (kind_ != Kind::Bool) invalid_type("a boolean");
  return bool_;
}

const std::string& RawValue::str() const {
  if (kind_ != Kind::String) invalid_type("a string");
  return text_;
}

std::string RawValue::to_string() const { return str(); }

void RawValue::to_unit() const {
  if (kind_ != Kind::Null) invalid_type("unit");
}

// Null alone maps to an empty optional. Any other kind goes through to_u64, so a string or an
// out-of-range number still throws.
std::optional<uint64_t> RawValue::to_optional_u64() const {
  if (is_null()) return std::nullopt;
  return to_u64();
}
std::optional<int64_t> RawValue::to_optional_i64() const {
  if (is_null()) return std::nullopt;
  return to_i64();
}

const RawValue& RawValue::expect_array(std::string_view expected) const {
  if (kind_ != Kind::Array) invalid_type(expected);
  return *this;
}

const RawValue& RawValue::expect_object(std::string_view expected) const {
  if (kind_ != Kind::Object) invalid_type(expected);
  return *this;
}

// Requires exactly n elements. Too few is reported at the end of the array, too many at the first
// surplus element: with n = 2, the array [1,2,3] passes offset 6, one past the start of the 3.
const RawValue& RawValue::expect_len(size_t n, std::string_view expected) const {
  if (kind_ != Kind::Array) invalid_type(expected);
  if (items_.size() < n) {
    fail("invalid length " + std::to_string(items_.size()) + ", expected " + std::string(expected));
  }
  if (items_.size() > n) {
    // The reader stops at the first element too many.
    throw JsonError("trailing characters" + position_text(source_text(), items_[n].begin_ + 1));
  }
  return *this;
}

const RawValue& RawValue::expect_tuple(size_t n) const {
  return expect_len(n, "a tuple of size " + std::to_string(n));
}

// Converts the subtree recursively into the general Value type, copying strings and keys and
// dropping source offsets.
Value RawValue::to_value() const {
  switch (kind_) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(bool_);
    case Kind::Number: {
      detail::Number n = RawBuilder::stored(*this);
      switch (n.kind) {
        case detail::NumKind::U64: return Value(static_cast<unsigned long long>(n.u));
        case detail::NumKind::I64: return Value(static_cast<long long>(n.i));
        case detail::NumKind::F64: return Value(n.d);
      }
      return Value();
    }
    case Kind::String: return Value(text_);
    case Kind::Array: {
      Array a;
      a.reserve(items_.size());
      for (const RawValue& e : items_) a.push_back(e.to_value());
      return Value(std::move(a));
    }
    case Kind::Object: {
      Object o;
      // Members are appended in document order and put in order once afterwards, instead of being
      // inserted in sorted position one by one. For an empty object the loop does not run, so the
      // null keys_ is not touched.
      for (size_t i = 0; i < items_.size(); ++i) o.push_unsorted(keys_->keys[i], items_[i].to_value());
      o.sort_unique();
      return Value(std::move(o));
    }
  }
  return Value();
}

// ---------------------------------------------------------------- records

FieldSet read_struct(const RawValue& v, std::string_view what, std::span<const Field> fields,
                     absl::FunctionRef<void(size_t, const RawValue&)> on_field, bool allow_array) {
  FieldSet seen;
  // Each field takes one bit of a 64-bit mask, and a shift by 64 or more would be undefined.
  if (fields.size() > 64) throw InternalError("read_struct: more than 64 fields");
  size_t nf = fields.size();
  if (v.is_object()) {
    for (size_t i = 0; i < v.size(); ++i) {
      const std::string& key = v.key(i);
      size_t j = 0;
      while (j < nf && fields[j].name != key) ++j;
      if (j == nf) continue;  // unknown keys are ignored
      // Checked before the callback, so on_field sees a field at most once. Repeated unknown keys
      // are skipped earlier and raise no error.
      if (seen.has(j)) {
        throw JsonError("duplicate field `" + key + "`" + position_text(v.source_text(), v.key_end_offset(i)));
      }
      seen.bits |= uint64_t{1} << j;
      // Fields are delivered in document order, not table order, and before missing ones are
      // detected. The callback may therefore have filled part of a record when an error is thrown.
      on_field(j, v[i]);
    }
    for (size_t j = 0; j < nf; ++j) {
      // In an object just the Required fields must be present; the returned set tells the caller
      // which of the others were seen.
      if (!seen.has(j) && fields[j].need == Need::Required) v.fail("missing field `" + std::string(fields[j].name) + "`");
    }
    return seen;
  }
  if (allow_array && v.is_array()) {
    size_t n = v.size();
    // An array supplies fields by position in table order, so reordering the table changes how
    // such input is read.
    for (size_t j = 0; j < nf && j < n; ++j) {
      seen.bits |= uint64_t{1} << j;
      on_field(j, v[j]);
    }
    for (size_t j = n; j < nf; ++j) {
      // The array form is stricter than the object form: a field may be cut off the end only if it
      // is Defaulted. With three such non-defaulted fields and one element, j is 1 and the message
      // says invalid length 1, with 3 elements expected.
      if (fields[j].need != Need::Defaulted) {
        v.fail("invalid length " + std::to_string(j) + ", expected " + std::string(what) + " with " +
               std::to_string(nf) + (nf == 1 ? " element" : " elements"));
      }
    }
    if (n > nf) throw JsonError("trailing characters" + position_text(v.source_text(), v[nf].begin_offset() + 1));
    return seen;
  }
  v.invalid_type(what);
}

// The wording depends on the count: one name gives expected `a`, two give `a` or `b`, and three
// give one of `a`, `b`, `c`.
std::string unknown_variant_message(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out.append(name);
  if (names.empty()) {
    out.append("`, there are no variants");
    return out;
  }
  out.append("`, expected ");
  if (names.size() > 2) out.append("one of ");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(names.size() == 2 ? " or " : ", ");
    out.push_back('`');
    out.append(names[i]);
    out.push_back('`');
  }
  return out;
}

// Accepts a bare string as a tag without data, or an object with a single member whose key is the
// tag and whose value is the data. The result points into v, so v must outlive it and stay in
// place.
VariantRef read_variant(const RawValue& v, std::span<const std::string_view> names) {
  auto lookup = [&](const std::string& name, size_t err_offset) -> size_t {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    throw JsonError(unknown_variant_message(name, names) + position_text(v.source_text(), err_offset));
  };
  std::string_view text = v.source_text();
  if (v.is_string()) return VariantRef{lookup(v.string_value(), v.end_offset()), &v, nullptr};
  if (v.is_object()) {
    // An empty object has no key table, so this must come before key(0) is read.
    if (v.size() == 0) throw JsonError("expected value" + position_text(text, v.end_offset()));
    // The tag is looked up before the members are counted, so an unknown tag is reported as such
    // even when further members follow.
    size_t index = lookup(v.key(0), v.key_end_offset(0));
    if (v.size() > 1) {
      // Only one member may follow the tag: the reader stops at the comma.
      size_t at = v[0].end_offset();
      while (at < text.size() && detail::is_ws(text[at])) ++at;
      throw JsonError("expected value" + position_text(text, at));
    }
    return VariantRef{index, &v, &v[0]};
  }
  throw JsonError("expected value" + position_text(text, v.begin_offset() + 1));
}

void VariantRef::unit() const {
  // A bare tag passes, and so does a tag whose data is null; other data throws an invalid type
  // error.
  if (data != nullptr) data->to_unit();
}

// Returns the data of a variant that needs some; kind is the word for the expected form in the
// error text. The root test compares addresses, so a copy of the root counts as a nested value and
// gets a position.
const RawValue& VariantRef::payload(std::string_view kind) const {
  if (data != nullptr) return *data;
  std::string msg = "invalid type: unit variant, expected " + std::string(kind) + " variant";
  // At the top of a document the reader reports no position for this one.
  if (value->src_ != nullptr && value == &value->src_->root) throw JsonError(msg);
  value->fail(msg);
}

// ---------------------------------------------------------------- writing

ObjectWriter::ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }

// Writes the separating comma, the quoted key and the colon, then returns the output so that the
// caller can append the value. Exactly one value must follow before the next key or finish().
std::string& ObjectWriter::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  write_string(out_, k);
  out_.push_back(':');
  return out_;
}

ObjectWriter& ObjectWriter::value(std::string_view k, const Value& v) {
  write(key(k), v);
  return *this;
}
ObjectWriter& ObjectWriter::u64(std::string_view k, uint64_t v) {
  write_u64(key(k), v);
  return *this;
}
ObjectWriter& ObjectWriter::i64(std::string_view k, int64_t v) {
  write_i64(key(k), v);
  return *this;
}
ObjectWriter& ObjectWriter::f64(std::string_view k, double v) {
  write_f64(key(k), v);
  return *this;
}
ObjectWriter& ObjectWriter::f32(std::string_view k, float v) {
  write_f32(key(k), v);
  return *this;
}
ObjectWriter& ObjectWriter::boolean(std::string_view k, bool v) {
  key(k).append(v ? "true" : "false");
  return *this;
}
ObjectWriter& ObjectWriter::str(std::string_view k, std::string_view v) {
  write_string(key(k), v);
  return *this;
}
ObjectWriter& ObjectWriter::null(std::string_view k) {
  key(k).append("null");
  return *this;
}
// The text is appended as it is, without checking or escaping, so it must already be one complete
// JSON value.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json_text) {
  key(k).append(json_text);
  return *this;
}
// Closes the object, so it has to be the last call on the writer; with no members the result is
// {}.
void ObjectWriter::finish() { out_.push_back('}'); }

}  // namespace morvane::json
