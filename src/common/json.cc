/*
 * Turns JSON text into value trees or into a short report on chosen outermost members, and keeps
 * objects as vectors sorted by key. Text runs through one event reader, whose callbacks either
 * push values on a stack that folds up as containers close, or only count and record members. The
 * tree and row builders append entries already ordered and unique, which the binary searches of
 * lookup, insertion and removal depend on. File reading loads the whole content before parsing,
 * and failures surface as exceptions.
 */
#include "common/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "common/json_reader.h"
#include "common/json_record.h"

namespace morvane::json {

// ---------------------------------------------------------------- Object

namespace {
struct KeyLess {
  bool operator()(const Object::Entry& e, std::string_view k) const { return std::string_view(e.first) < k; }
};
}  // namespace

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess());
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess());
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

// The search gives either the entry to overwrite or the place where the key keeps the order.
// Inserting shifts the later entries and may reallocate, so a reference returned earlier is not to
// be used after another insertion.
Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), KeyLess());
  if (it != entries_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return entries_.emplace(it, std::move(key), std::move(value))->second;
}

Value& Object::operator[](std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess());
  if (it != entries_.end() && it->first == key) return it->second;
  return entries_.emplace(it, std::string(key), Value())->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, KeyLess());
  if (it == entries_.end() || it->first != key) return false;
  entries_.erase(it);
  return true;
}

void Object::push_unsorted(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Object::sort_unique() {
  size_t n = entries_.size();
  bool sorted = true;
  for (size_t i = 1; i < n; ++i) {
    // The test is strict, so two equal neighbours count as unsorted and reach the pass that
    // removes duplicates. Only strictly ascending keys return early.
    if (!(entries_[i - 1].first < entries_[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  if (n <= 16) {
    // Small objects: a stable insertion sort, without stable_sort's buffer.
    for (size_t i = 1; i < n; ++i) {
      if (!(entries_[i].first < entries_[i - 1].first)) continue;
      Entry e = std::move(entries_[i]);
      size_t j = i;
      // Moves past strictly greater keys only, so equal keys stay in the order they were appended,
      // which the duplicate pass needs.
      for (; j > 0 && e.first < entries_[j - 1].first; --j) entries_[j] = std::move(entries_[j - 1]);
      entries_[j] = std::move(e);
    }
  } else {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  // Keep the last entry of each run of equal keys.
  size_t out = 0;
  // With b:1, a:2, b:3 the sort gives a:2, b:1, b:3; b:1 is skipped because its successor has the
  // same key, leaving a:2, b:3. out never runs ahead of i, so no unread entry is overwritten.
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && entries_[i + 1].first == entries_[i].first) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }

void ObjectBuilder::set(std::string key, Value value) { items_.push_back({std::move(key), std::move(value)}); }

void ObjectBuilder::drop(std::string key) { items_.push_back({std::move(key), std::nullopt}); }

// Merges the sorted base with the sorted items in one pass and moves out of both, so the builder
// is spent afterwards. With base a:1, c:3 and the calls set b:2, drop c, the result is a:1, b:2.
Object ObjectBuilder::finish() && {
  // Rows are mostly built in name order already: sorting them would only
  // cost the sort's buffer.
  const auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
  if (std::is_sorted(items_.begin(), items_.end(), less)) {
  } else if (items_.size() <= 16) {
    // A stable insertion sort: std::stable_sort takes a heap buffer even for
    // the few members most rows hold.
    for (size_t i = 1; i < items_.size(); ++i) {
      if (!less(items_[i], items_[i - 1])) continue;
      Item moving = std::move(items_[i]);
      size_t j = i;
      for (; j > 0 && less(moving, items_[j - 1]); --j) items_[j] = std::move(items_[j - 1]);
      items_[j] = std::move(moving);
    }
  } else {
    std::stable_sort(items_.begin(), items_.end(), less);
  }
  Object out;
  out.reserve(base_.size() + items_.size());
  auto b = base_.begin();
  for (size_t i = 0; i < items_.size(); ++i) {
    // The last of a run of equal keys is the one given last.
    if (i + 1 < items_.size() && items_[i + 1].key == items_[i].key) continue;
    Item& it = items_[i];
    for (; b != base_.end() && b->first < it.key; ++b) out.push_unsorted(std::move(b->first), std::move(b->second));
    // An item overrides the base member of the same name whether it replaces or drops it, so the
    // base entry is passed over in both cases.
    if (b != base_.end() && b->first == it.key) ++b;
    if (it.value) out.push_unsorted(std::move(it.key), std::move(*it.value));
  }
  for (; b != base_.end(); ++b) out.push_unsorted(std::move(b->first), std::move(b->second));
  return out;
}

// ---------------------------------------------------------------- Value

double Value::number() const {
  switch (kind()) {
    case Kind::U64: return static_cast<double>(as_u64());
    case Kind::I64: return static_cast<double>(as_i64());
    case Kind::F64: return as_f64_raw();
    default: return 0.0;
  }
}

bool Value::get_u64(uint64_t& out) const {
  if (is_u64()) {
    out = as_u64();
    return true;
  }
  if (is_i64() && as_i64() >= 0) {
    out = static_cast<uint64_t>(as_i64());
    return true;
  }
  return false;
}

bool Value::get_i64(int64_t& out) const {
  if (is_i64()) {
    out = as_i64();
    return true;
  }
  // 9223372036854775807 is the largest u64 that passes; one more returns false, with out
  // untouched, instead of wrapping to a negative number.
  if (is_u64() && as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(as_u64());
    return true;
  }
  return false;
}

const Value* Value::get(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

// ---------------------------------------------------------------- reader

std::string position_text(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

namespace detail {

void throw_at(std::string_view text, size_t index, const char* desc) {
  throw JsonError(desc + position_text(text, index));
}

// 1e400 gives lead 1 plus 400, so it is too large; 0.001e-400 gives lead -2 minus 400, so it is
// too small. The sign of the sum is enough because the reader asks only after from_chars has found
// the token out of range.
bool float_overflows(const char* begin, const char* end) {
  // The decimal magnitude of the first significant digit plus the exponent.
  const char* p = begin;
  if (*p == '-') ++p;
  int64_t int_digits = 0;
  int64_t lead = 0;  // position of the first non-zero digit relative to the point
  bool found = false;
  const char* q = p;
  while (q < end && is_digit(*q)) ++q;
  int_digits = q - p;
  for (const char* r = p; r < q; ++r) {
    if (*r != '0') {
      lead = int_digits - (r - p);
      found = true;
      break;
    }
  }
  if (q < end && *q == '.') {
    const char* f = ++q;
    while (q < end && is_digit(*q)) {
      if (!found && *q != '0') {
        lead = -(q - f);
        found = true;
      }
      ++q;
    }
  }
  if (!found) return false;
  int64_t exp = 0;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    bool eneg = false;
    if (*q == '+' || *q == '-') eneg = *q++ == '-';
    for (; q < end; ++q) {
      // Stops adding digits once the exponent reaches 100000000, so a very long one cannot
      // overflow the integer.
      if (exp < 100000000) exp = exp * 10 + (*q - '0');
    }
    if (eneg) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace detail

namespace {

// Builds a Value tree. The values of all open containers wait on one stack;
// closing a container moves its values into an exactly sized array or object.
// The stacks are kept per thread so that small documents allocate only their
// own nodes.
struct ValueBuilder {
  struct Frame {
    size_t start;      // first pending value of this container
    size_t key_start;  // first pending key (objects)
  };
  std::vector<Value> values;
  std::vector<std::string> keys;
  std::vector<Frame> frames;

  void reset() {
    values.clear();
    keys.clear();
    frames.clear();
  }
  // Drops buffers that a large document grew, so a thread does not keep them.
  void trim() {
    if (values.capacity() > 65536) std::vector<Value>().swap(values);
    if (keys.capacity() > 65536) std::vector<std::string>().swap(keys);
    values.clear();
    keys.clear();
  }

  void null(size_t, size_t) { values.emplace_back(); }
  void boolean(bool b, size_t, size_t) { values.emplace_back(b); }
  void number(const detail::Number& n, size_t, size_t) {
    switch (n.kind) {
      case detail::NumKind::U64: values.emplace_back(static_cast<unsigned long long>(n.u)); break;
      case detail::NumKind::I64: values.emplace_back(static_cast<long long>(n.i)); break;
      case detail::NumKind::F64: values.emplace_back(n.d); break;
    }
  }
  // The view may point into the reader's scratch buffer, which the next string with escapes
  // overwrites, so the value takes its own copy.
  void string(std::string_view s, size_t, size_t) { values.emplace_back(s); }
  void key(std::string_view k, size_t) { keys.emplace_back(k); }
  void begin_array(size_t) { frames.push_back({values.size(), keys.size()}); }
  void end_array(size_t) {
    // For [1,[2,3]] the inner frame starts at 1: values 2 and 3 move into the new array, the stack
    // shrinks back to the leading 1, and the array is pushed behind it as an element of the outer
    // one.
    size_t start = frames.back().start;
    frames.pop_back();
    Array a;
    a.reserve(values.size() - start);
    for (size_t i = start; i < values.size(); ++i) a.push_back(std::move(values[i]));
    values.resize(start);
    values.emplace_back(std::move(a));
  }
  void begin_object(size_t) { frames.push_back({values.size(), keys.size()}); }
  void end_object(size_t) {
    Frame f = frames.back();
    frames.pop_back();
    // Each member has pushed one key and one value, and inner objects have already removed theirs,
    // so the same offset pairs a key with its value.
    size_t n = values.size() - f.start;
    const std::string* k = keys.data() + f.key_start;
    // Order the members by key through an index array, so each member moves
    // once; equal keys keep text order and the last one wins.
    order.resize(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    bool sorted = true;
    for (size_t i = 1; i < n && sorted; ++i) sorted = k[i - 1] < k[i];
    if (!sorted) {
      auto less = [k](uint32_t a, uint32_t b) { return k[a] < k[b]; };
      if (n <= 16) {
        for (size_t i = 1; i < n; ++i) {
          uint32_t x = order[i];
          size_t j = i;
          for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
          order[j] = x;
        }
      } else {
        std::stable_sort(order.begin(), order.end(), less);
      }
    }
    Object o;
    o.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t at = order[i];
      // For b:1, a:2, b:3 the order is 1, 0, 2: member 0 is skipped because member 2 repeats its
      // key. The comparison comes before the move and looks only ahead, so it reads no key that
      // has been moved away.
      if (!sorted && i + 1 < n && k[order[i + 1]] == k[at]) continue;
      o.push_unsorted(std::move(keys[f.key_start + at]), std::move(values[f.start + at]));
    }
    values.resize(f.start);
    keys.resize(f.key_start);
    values.emplace_back(std::move(o));
  }
  std::vector<uint32_t> order;  // scratch of end_object
};

}  // namespace

Value parse(std::string_view text) {
  thread_local ValueBuilder b;
  // An earlier parse that threw can have left open frames behind, since trim does not clear them.
  b.reset();
  detail::Reader<ValueBuilder> r(text, b);
  try {
    r.run();
  } catch (...) {
    b.trim();
    throw;
  }
  // A successful run has folded each container into one value, so the root alone is left. It must
  // be moved out before trim clears the stack.
  Value out = std::move(b.values.front());
  b.trim();
  return out;
}

namespace {

// Follows the reader's events and keeps only what outline_object reports.
struct OutlineBuilder {
  std::span<OutlineMember> members;
  Outline out;
  size_t depth = 0;
  OutlineMember* pending = nullptr;  // the member whose value comes next

  // A value starts; only the values of outermost members are looked at.
  void value(Kind kind, std::string_view s = {}) {
    // Depth 1 is the inside of the outermost container, and out.object rules out an outermost
    // array, whose elements have no names.
    if (depth != 1 || !out.object) return;
    if (kind == Kind::Object) out.nested_object = true;
    // Taking the pointer also clears it, so a value is credited once. A repeated key raises count
    // and overwrites kind and string, which leaves those of the last value.
    if (OutlineMember* m = std::exchange(pending, nullptr)) {
      ++m->count;
      m->kind = kind;
      if (kind == Kind::String) {
        m->string.assign(s);
      } else {
        m->string.clear();
      }
    }
  }
  void null(size_t, size_t) { value(Kind::Null); }
  void boolean(bool, size_t, size_t) { value(Kind::Bool); }
  void number(const detail::Number& n, size_t, size_t) {
    value(n.kind == detail::NumKind::U64 ? Kind::U64 : n.kind == detail::NumKind::I64 ? Kind::I64 : Kind::F64);
  }
  void string(std::string_view s, size_t, size_t) { value(Kind::String, s); }
  void key(std::string_view k, size_t) {
    if (depth != 1) return;
    pending = nullptr;
    for (OutlineMember& m : members) {
      if (m.name == k) pending = &m;
    }
  }
  void begin_array(size_t) {
    value(Kind::Array);
    ++depth;
  }
  void end_array(size_t) { --depth; }
  void begin_object(size_t) {
    if (depth == 0) out.object = true;
    // The call precedes the depth change, so an object is judged at the depth that contains it: in
    // {"a":{}} the inner one is seen at depth 1 and sets nested_object, while the outer one at
    // depth 0 is ignored.
    value(Kind::Object);
    ++depth;
  }
  void end_object(size_t) { --depth; }
};

}  // namespace

Outline outline_object(std::string_view text, std::span<OutlineMember> members) {
  for (OutlineMember& m : members) {
    m.count = 0;
    m.kind = Kind::Null;
    m.string.clear();
  }
  OutlineBuilder b;
  b.members = members;
  detail::Reader<OutlineBuilder> r(text, b);
  r.run();
  return b.out;
}

Value parse_bytes(std::span<const uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw IoError(std::strerror(e), e);
  }
  std::string data;
  struct stat st;
  // The size is only a hint to avoid regrowth; the loop reads until end of file, so a file that
  // reports size 0 or grows meanwhile is still read.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which can set errno itself.
      int e = errno;
      ::close(fd);
      throw IoError(std::strerror(e), e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Value parse_file(const std::string& path) { return parse(read_file(path)); }

}  // namespace morvane::json
