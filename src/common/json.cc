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
    if (!(entries_[i - 1].first < entries_[i].first)) {
      sorted = false;
      break;
    }
  }
  if (sorted) return;
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  // Keep the last entry of each run of equal keys.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + 1 < n && entries_[i + 1].first == entries_[i].first) continue;
    if (out != i) entries_[out] = std::move(entries_[i]);
    ++out;
  }
  entries_.resize(out);
}

bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }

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
      if (exp < 100000000) exp = exp * 10 + (*q - '0');
    }
    if (eneg) exp = -exp;
  }
  return lead + exp > 0;
}

}  // namespace detail

namespace {

// Builds a Value tree; containers under construction live on a stack of
// frames that is reused across the document.
struct ValueBuilder {
  struct Frame {
    bool is_object = false;
    Array arr;
    Object obj;
    std::string key;
  };
  std::vector<Frame> frames;
  size_t depth = 0;
  Value result;

  void emit(Value&& v) {
    if (depth == 0) {
      result = std::move(v);
      return;
    }
    Frame& f = frames[depth - 1];
    if (!f.is_object) {
      f.arr.emplace_back(std::move(v));
    } else {
      f.obj.push_unsorted(std::move(f.key), std::move(v));
    }
  }
  void null(size_t, size_t) { emit(Value()); }
  void boolean(bool b, size_t, size_t) { emit(Value(b)); }
  void number(const detail::Number& n, size_t, size_t) {
    switch (n.kind) {
      case detail::NumKind::U64: emit(Value(static_cast<unsigned long long>(n.u))); break;
      case detail::NumKind::I64: emit(Value(static_cast<long long>(n.i))); break;
      case detail::NumKind::F64: emit(Value(n.d)); break;
    }
  }
  void string(std::string_view s, size_t, size_t) { emit(Value(s)); }
  void key(std::string_view k, size_t) { frames[depth - 1].key.assign(k.data(), k.size()); }
  Frame& push(bool is_object) {
    if (frames.size() == depth) frames.emplace_back();
    Frame& f = frames[depth++];
    f.is_object = is_object;
    return f;
  }
  void begin_array(size_t) { push(false); }
  void end_array(size_t) {
    Frame& f = frames[--depth];
    Value v(std::move(f.arr));
    f.arr = Array();
    emit(std::move(v));
  }
  void begin_object(size_t) { push(true); }
  void end_object(size_t) {
    Frame& f = frames[--depth];
    f.obj.sort_unique();
    Value v(std::move(f.obj));
    f.obj = Object();
    emit(std::move(v));
  }
};

}  // namespace

Value parse(std::string_view text) {
  ValueBuilder b;
  detail::Reader<ValueBuilder> r(text, b);
  r.run();
  return std::move(b.result);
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
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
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

// ---------------------------------------------------------------- writer

namespace {

// 0: copied as is; otherwise the letter after the backslash ('u' for \u00XX).
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc['\b'] = 'b';
    esc['\t'] = 't';
    esc['\n'] = 'n';
    esc['\f'] = 'f';
    esc['\r'] = 'r';
    esc['"'] = '"';
    esc['\\'] = '\\';
  }
};
constexpr EscapeTable kEscape{};
constexpr char kHex[] = "0123456789abcdef";

// Formats the shortest digits `digits` (no point) of |x| with x = 0.d1d2... ×
// 10^kk: plain decimal when -5 < kk <= 16, otherwise exponent form.
void format_decimal(std::string& out, bool neg, const char* digits, int n, int kk) {
  char buf[64];
  char* w = buf;
  if (neg) *w++ = '-';
  if (kk > -5 && kk <= 16) {
    if (kk <= 0) {
      *w++ = '0';
      *w++ = '.';
      for (int i = 0; i < -kk; ++i) *w++ = '0';
      std::memcpy(w, digits, static_cast<size_t>(n));
      w += n;
    } else if (kk >= n) {
      std::memcpy(w, digits, static_cast<size_t>(n));
      w += n;
      for (int i = n; i < kk; ++i) *w++ = '0';
      *w++ = '.';
      *w++ = '0';
    } else {
      std::memcpy(w, digits, static_cast<size_t>(kk));
      w += kk;
      *w++ = '.';
      std::memcpy(w, digits + kk, static_cast<size_t>(n - kk));
      w += n - kk;
    }
  } else {
    *w++ = digits[0];
    if (n > 1) {
      *w++ = '.';
      std::memcpy(w, digits + 1, static_cast<size_t>(n - 1));
      w += n - 1;
    }
    *w++ = 'e';
    w = std::to_chars(w, buf + sizeof buf, kk - 1).ptr;
  }
  out.append(buf, static_cast<size_t>(w - buf));
}

// Splits to_chars' scientific text ("-1.234e+33") into digits and kk.
template <typename F>
void write_float(std::string& out, F x) {
  if (!std::isfinite(x)) {
    out.append("null");
    return;
  }
  char sci[48];
  char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char* p = sci;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  if (*p == '+') ++p;
  int exp = 0;
  std::from_chars(p, end, exp);
  format_decimal(out, neg, digits, n, exp + 1);
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p < end) {
    char e = kEscape.esc[static_cast<unsigned char>(*p)];
    if (e == 0) {
      ++p;
      continue;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char b[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(b, 6);
    } else {
      char b[2] = {'\\', e};
      out.append(b, 2);
    }
    run = ++p;
  }
  out.append(run, static_cast<size_t>(end - run));
  out.push_back('"');
}

void write_f64(std::string& out, double d) { write_float(out, d); }
void write_f32(std::string& out, float f) { write_float(out, f); }

void write_u64(std::string& out, uint64_t v) {
  char buf[24];
  char* e = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(e - buf));
}

void write_i64(std::string& out, int64_t v) {
  char buf[24];
  char* e = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, static_cast<size_t>(e - buf));
}

void write(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); break;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); break;
    case Kind::U64: write_u64(out, v.as_u64()); break;
    case Kind::I64: write_i64(out, v.as_i64()); break;
    case Kind::F64: write_f64(out, v.as_f64_raw()); break;
    case Kind::String: write_string(out, v.as_string()); break;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace morvane::json
