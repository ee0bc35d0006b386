// The compact JSON writer.
//
// Output goes through a Sink that writes through a raw pointer into the
// caller's string and trims it once at the end, so the hot loops pay one
// capacity check per token or per run of plain bytes, not one per byte.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/json.h"
#include "common/json_reader.h"
#include "common/json_record.h"

namespace morvane::json {

namespace {

class Sink {
 public:
  explicit Sink(std::string& s) : s_(s), start_(s.size()) {
    cur_ = s_.data() + start_;
    lim_ = cur_;
  }
  ~Sink() { s_.resize(static_cast<size_t>(cur_ - s_.data())); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for k more bytes at the write position.
  char* room(size_t k) {
    if (static_cast<size_t>(lim_ - cur_) < k) grow(k);
    return cur_;
  }
  void advance(size_t k) { cur_ += k; }
  void put(char c) {
    room(1);
    *cur_++ = c;
  }
  void append(const char* p, size_t k) {
    std::memcpy(room(k), p, k);
    cur_ += k;
  }
  void append(std::string_view t) { append(t.data(), t.size()); }

 private:
  // Grows by what this sink wrote so far (not by the string's old size), so
  // appending a little to a long string zero-fills only a little.
  void grow(size_t k) {
    size_t n = static_cast<size_t>(cur_ - s_.data());
    s_.resize(n + std::max({k, n - start_, size_t{64}}));
    cur_ = s_.data() + n;
    lim_ = s_.data() + s_.size();
  }
  std::string& s_;
  size_t start_;
  char* cur_;
  char* lim_;
};

// 0: copied as is; otherwise the letter after the backslash ('u' for \u00XX).
struct EscapeTable {
  char esc[256];
  constexpr EscapeTable() : esc() {
    for (int c = 0; c < 0x20; ++c) esc[c] = 'u';
    esc[static_cast<unsigned char>('\b')] = 'b';
    esc[static_cast<unsigned char>('\t')] = 't';
    esc[static_cast<unsigned char>('\n')] = 'n';
    esc[static_cast<unsigned char>('\f')] = 'f';
    esc[static_cast<unsigned char>('\r')] = 'r';
    esc[static_cast<unsigned char>('"')] = '"';
    esc[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape{};
constexpr char kHex[] = "0123456789abcdef";

void put_string(Sink& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* q = detail::skip_plain<false>(p, end);
  if (q == end) {
    // Nothing to escape: one copy between the quotes.
    char* w = out.room(s.size() + 2);
    w[0] = '"';
    std::memcpy(w + 1, p, s.size());
    w[s.size() + 1] = '"';
    out.advance(s.size() + 2);
    return;
  }
  out.put('"');
  for (;;) {
    out.append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    char e = kEscape.esc[c];
    char* w = out.room(6);
    w[0] = '\\';
    if (e == 'u') {
      w[1] = 'u';
      w[2] = '0';
      w[3] = '0';
      w[4] = kHex[c >> 4];
      w[5] = kHex[c & 15];
      out.advance(6);
    } else {
      w[1] = e;
      out.advance(2);
    }
    p = q + 1;
    q = detail::skip_plain<false>(p, end);
  }
  out.put('"');
}

// Writes at w the sign and the shortest digits `digits` (no point) of a
// number x with 10^(kk-1) <= |x| < 10^kk: plain decimal when -5 < kk <= 16,
// otherwise exponent form ("1e16", "1.234e33", "-2.5e-7"). Returns the end.
char* format_decimal(char* w, bool neg, const char* digits, int n, int kk) {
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
    w = std::to_chars(w, w + 8, kk - 1).ptr;
  }
  return w;
}

// Shortest round-trip digits from to_chars' scientific text ("-1.234e+33"),
// then the form above. At most 1 + 17 + 2 + 17 + 5 bytes.
template <typename F>
void put_float(Sink& out, F x) {
  if (!std::isfinite(x)) {
    out.append("null", 4);
    return;
  }
  // Integral values (common in real data) where neighbouring floats are at
  // most 1 apart, so the integer's digits are the shortest: the integer and ".0".
  constexpr F kIntegralLimit = sizeof(F) == 4 ? F(16777216) : F(1e15);
  if (x == std::trunc(x) && std::fabs(x) < kIntegralLimit && (x != 0 || !std::signbit(x))) {
    char* w = out.room(24);
    char* e = std::to_chars(w, w + 24, static_cast<int64_t>(x)).ptr;
    e[0] = '.';
    e[1] = '0';
    out.advance(static_cast<size_t>(e + 2 - w));
    return;
  }
  // Well inside the plain-decimal range, to_chars' shortest fixed form is
  // exactly the form below (checked over every float and a large sample of
  // doubles), without the detour through scientific text.
  if (std::fabs(x) >= F(1e-4) && std::fabs(x) < kIntegralLimit) {
    char* w = out.room(48);
    out.advance(static_cast<size_t>(std::to_chars(w, w + 48, x, std::chars_format::fixed).ptr - w));
    return;
  }
  char sci[48];
  char* end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  char* p = sci;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  // "d.ddde+XX": move the first digit onto the point so the digits touch.
  char* digits = p;
  char* q = p + 1;
  if (*q == '.') {
    digits = q;
    *q = *p;
    while (*q != 'e') ++q;
  }
  int n = static_cast<int>(q - digits);
  ++q;  // 'e'
  bool eneg = false;
  if (*q == '+' || *q == '-') eneg = *q++ == '-';
  int exp = 0;
  for (; q < end; ++q) exp = exp * 10 + (*q - '0');
  if (eneg) exp = -exp;
  char* w = out.room(48);
  out.advance(static_cast<size_t>(format_decimal(w, neg, digits, n, exp + 1) - w));
}

template <typename I>
void put_int(Sink& out, I v) {
  char* w = out.room(24);
  out.advance(static_cast<size_t>(std::to_chars(w, w + 24, v).ptr - w));
}

void put_value(Sink& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null", 4); break;
    case Kind::Bool:
      if (v.as_bool()) out.append("true", 4);
      else out.append("false", 5);
      break;
    case Kind::U64: put_int(out, v.as_u64()); break;
    case Kind::I64: put_int(out, v.as_i64()); break;
    case Kind::F64: put_float(out, v.as_f64_raw()); break;
    case Kind::String: put_string(out, v.as_string()); break;
    case Kind::Array: {
      out.put('[');
      bool first = true;
      for (const Value& e : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        put_value(out, e);
      }
      out.put(']');
      break;
    }
    case Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        put_string(out, k);
        out.put(':');
        put_value(out, e);
      }
      out.put('}');
      break;
    }
  }
}

}  // namespace

void write_string(std::string& out, std::string_view s) {
  // A short name or key of plain characters, the common case, appended
  // without the sink, whose room would move a small string onto the heap.
  if (s.size() <= 64 && std::all_of(s.begin(), s.end(), plain_string_char)) {
    const size_t at = out.size();
    out.resize(at + s.size() + 2);
    char* w = out.data() + at;
    w[0] = '"';
    std::memcpy(w + 1, s.data(), s.size());
    w[s.size() + 1] = '"';
    return;
  }
  Sink sink(out);
  put_string(sink, s);
}

void write_f64(std::string& out, double d) {
  Sink sink(out);
  put_float(sink, d);
}

void write_f32(std::string& out, float f) {
  Sink sink(out);
  put_float(sink, f);
}

void write_f32_list(std::string& out, std::span<const float> xs) {
  Sink sink(out);
  sink.put('[');
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i > 0) sink.put(',');
    put_float(sink, xs[i]);
  }
  sink.put(']');
}

void write_u64(std::string& out, uint64_t v) {
  Sink sink(out);
  put_int(sink, v);
}

void write_i64(std::string& out, int64_t v) {
  Sink sink(out);
  put_int(sink, v);
}

void write(std::string& out, const Value& v) {
  Sink sink(out);
  put_value(sink, v);
}

std::string to_string(const Value& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace morvane::json
