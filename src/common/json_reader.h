// The JSON text reader shared by json::parse and json::RawDocument::parse.
//
// An event reader over a byte range: it checks the syntax, decodes strings and
// numbers, and hands each token to a Builder. Nesting is tracked on an
// explicit stack, so deep input can never exhaust the call stack; more than
// kMaxDepth open arrays/objects is an error.
//
// Error positions follow the convention of streaming JSON readers: the
// reader's index is the number of bytes consumed; an error "at" the index
// reports the line and column of the last consumed byte, a "peek" error the
// line and column of the next byte (the one that could not be accepted).
// Columns count bytes; a line feed starts a new line at column 0.
//
// Builder interface:
//   void null(size_t b, size_t e);            void boolean(bool, size_t b, size_t e);
//   void number(const Number&, size_t b, size_t e);
//   void string(std::string_view, size_t b, size_t e);
//   void key(std::string_view, size_t key_end);
//   void begin_array(size_t b);  void end_array(size_t e);
//   void begin_object(size_t b); void end_object(size_t e);
// (b = offset of the first byte, e = offset after the last byte.)
#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace morvane::json::detail {

// Throws JsonError "<desc> at line L column C" for the reader at `index`.
[[noreturn]] void throw_at(std::string_view text, size_t index, const char* desc);

enum class NumKind : uint8_t { U64, I64, F64 };
struct Number {
  NumKind kind;
  uint64_t u;
  int64_t i;
  double d;
};

// Eight-byte steps over text that needs no attention. A flagged lane marks a
// byte below 0x20, a quote, a backslash and (when `stop_non_ascii`) a byte
// of 0x80 or more; borrows can only flag lanes above a true hit, so the
// lowest flagged lane is always a real one.
template <bool stop_non_ascii>
inline uint64_t special_lanes(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  uint64_t lt = (x - kOnes * 0x20) & ~x;
  uint64_t q = x ^ (kOnes * '"');
  uint64_t b = x ^ (kOnes * '\\');
  uint64_t m = lt | ((q - kOnes) & ~q) | ((b - kOnes) & ~b);
  if (stop_non_ascii) m |= x;
  return m & kHigh;
}

template <bool stop_non_ascii>
inline const char* skip_plain(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      uint64_t m = special_lanes<stop_non_ascii>(x);
      if (m != 0) return p + (__builtin_ctzll(m) >> 3);
      p += 8;
    }
    if (p == end) return p;
    // The tail (1 to 7 bytes), gathered in a register and padded with plain
    // bytes; byte stores to a buffer would stall the following 8-byte load.
    size_t r = static_cast<size_t>(end - p);
    uint64_t x;
    if (r >= 4) {
      uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, end - 4, 4);
      x = uint64_t{lo} | (uint64_t{hi} << ((r - 4) * 8));
    } else {
      auto at = [&](size_t i) { return uint64_t{static_cast<unsigned char>(p[i])} << (i * 8); };
      x = at(0) | at(r / 2) | at(r - 1);
    }
    x |= 0x4141414141414141ULL << (r * 8);
    uint64_t m = special_lanes<stop_non_ascii>(x);
    if (m == 0) return end;
    const char* hit = p + (__builtin_ctzll(m) >> 3);
    return hit < end ? hit : end;
  } else {
    for (; p < end; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '"' || c == '\\' || (stop_non_ascii && c >= 0x80)) break;
    }
    return p;
  }
}

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'} < 10u; }

// Length of the well-formed UTF-8 sequence at p (2..4), or 0 when it is not
// one (overlong forms, surrogates and code points above U+10FFFF refused).
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char x) { return (x & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                 static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Decides whether a well-formed number token that does not fit a double is
// too large (true) or too small (false, it reads as zero).
bool float_overflows(const char* begin, const char* end);

inline constexpr const char kEofValue[] = "EOF while parsing a value";
inline constexpr const char kEofList[] = "EOF while parsing a list";
inline constexpr const char kEofObject[] = "EOF while parsing an object";
inline constexpr const char kEofString[] = "EOF while parsing a string";
inline constexpr const char kInvalidNumber[] = "invalid number";
// What Python's json.dumps writes for a float that is not finite.
inline constexpr const char kNotFinite[] =
    "NaN and Infinity are not JSON numbers (write null or a finite number instead)";

template <class Builder>
class Reader {
 public:
  Reader(std::string_view text, Builder& builder)
      : text_(text), base_(text.data()), p_(text.data()), end_(text.data() + text.size()), b_(builder) {}

  void run() {
    // Open containers: 0 = array, 1 = object. The depth limit bounds it.
    uint8_t stack[kMaxDepth];
    size_t depth = 0;
    size_t vbegin;
    if (!skip_ws()) peek_error(kEofValue);
    for (;;) {
      // A value starts at p_ (not white space, not the end).
      vbegin = index();
      switch (*p_) {
        case '[':
          if (depth >= static_cast<size_t>(kMaxDepth)) peek_error("recursion limit exceeded");
          ++p_;
          b_.begin_array(vbegin);
          stack[depth++] = 0;
          if (!skip_ws()) peek_error(kEofList);
          if (*p_ == ']') {
            ++p_;
            --depth;
            b_.end_array(index());
            break;
          }
          continue;
        case '{':
          if (depth >= static_cast<size_t>(kMaxDepth)) peek_error("recursion limit exceeded");
          ++p_;
          b_.begin_object(vbegin);
          stack[depth++] = 1;
          if (!skip_ws()) peek_error(kEofObject);
          if (*p_ == '}') {
            ++p_;
            --depth;
            b_.end_object(index());
            break;
          }
          goto object_key;
        case '"': {
          ++p_;
          std::string_view s = parse_string();
          b_.string(s, vbegin, index());
          break;
        }
        case 'n':
          ++p_;
          parse_ident("ull");
          b_.null(vbegin, index());
          break;
        case 't':
          ++p_;
          parse_ident("rue");
          b_.boolean(true, vbegin, index());
          break;
        case 'f':
          ++p_;
          parse_ident("alse");
          b_.boolean(false, vbegin, index());
          break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          if (*p_ == '-' && p_ + 1 < end_ && p_[1] == 'I' && not_finite_word(p_ + 1)) peek_error(kNotFinite);
          Number n = parse_number();
          b_.number(n, vbegin, index());
          break;
        }
        default:
          if (not_finite_word(p_)) peek_error(kNotFinite);
          peek_error("expected value");
      }
    after_value:
      if (depth == 0) {
        if (skip_ws()) peek_error("trailing characters");
        return;
      }
      if (stack[depth - 1] == 0) {
        if (!skip_ws()) peek_error(kEofList);
        if (*p_ == ']') {
          ++p_;
          --depth;
          b_.end_array(index());
          goto after_value;
        }
        if (*p_ != ',') peek_error("expected `,` or `]`");
        ++p_;
        if (!skip_ws()) peek_error(kEofValue);
        if (*p_ == ']') peek_error("trailing comma");
        continue;
      }
      if (!skip_ws()) peek_error(kEofObject);
      if (*p_ == '}') {
        ++p_;
        --depth;
        b_.end_object(index());
        goto after_value;
      }
      if (*p_ != ',') peek_error("expected `,` or `}`");
      ++p_;
      if (!skip_ws()) peek_error(kEofValue);
      if (*p_ == '}') peek_error("trailing comma");
    object_key:
      if (*p_ != '"') peek_error("key must be a string");
      ++p_;
      {
        std::string_view k = parse_string();
        b_.key(k, index());
      }
      if (!skip_ws()) peek_error(kEofObject);
      if (*p_ != ':') peek_error("expected `:`");
      ++p_;
      if (!skip_ws()) peek_error(kEofValue);
    }
  }

 private:
  size_t index() const { return static_cast<size_t>(p_ - base_); }
  [[noreturn]] void error(const char* desc) { throw_at(text_, index(), desc); }
  [[noreturn]] void error_at(size_t i, const char* desc) { throw_at(text_, i, desc); }
  [[noreturn]] void peek_error(const char* desc) {
    size_t i = index() + 1;
    throw_at(text_, i < text_.size() ? i : text_.size(), desc);
  }

  // Whether the text at `at` spells NaN or Infinity. Asked only on the way
  // to an error: out of line, so that the reader's loop, inlined into its
  // builders, leaves the compiler room to inline their own string work.
  [[gnu::noinline, gnu::cold]] bool not_finite_word(const char* at) const {
    const std::string_view rest(at, static_cast<size_t>(end_ - at));
    return rest.starts_with("NaN") || rest.starts_with("Infinity");
  }

  // Skips white space; false at the end of the text.
  bool skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
    return p_ < end_;
  }

  void parse_ident(const char* rest) {
    for (; *rest; ++rest) {
      if (p_ == end_) error(kEofValue);
      if (*p_++ != *rest) error("expected ident");
    }
  }

  // p_ is just after the opening quote; leaves p_ after the closing one.
  std::string_view parse_string() {
    const char* start = p_;
    bool bad_utf8 = false;
    for (;;) {
      p_ = skip_plain<true>(p_, end_);
      if (p_ == end_) error_at(text_.size(), kEofString);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        std::string_view s(start, static_cast<size_t>(p_ - start));
        ++p_;
        if (bad_utf8) error("invalid unicode code point");
        return s;
      }
      if (c >= 0x80) {
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          bad_utf8 = true;
          ++p_;
        } else {
          p_ += n;
        }
        continue;
      }
      if (c == '\\') break;
      error_at(index() + 1, "control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Slow path: the string holds escapes; decode into the scratch buffer.
    scratch_.assign(start, static_cast<size_t>(p_ - start));
    for (;;) {
      const char* run = p_;
      p_ = skip_plain<true>(p_, end_);
      scratch_.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) error_at(text_.size(), kEofString);
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        if (bad_utf8) error("invalid unicode code point");
        return scratch_;
      }
      if (c >= 0x80) {
        size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          bad_utf8 = true;
          n = 1;
        }
        scratch_.append(p_, n);
        p_ += n;
        continue;
      }
      if (c != '\\') error_at(index() + 1, "control character (\\u0000-\\u001F) found while parsing a string");
      ++p_;
      if (p_ == end_) error_at(text_.size(), kEofString);
      switch (*p_++) {
        case '"': scratch_.push_back('"'); break;
        case '\\': scratch_.push_back('\\'); break;
        case '/': scratch_.push_back('/'); break;
        case 'b': scratch_.push_back('\b'); break;
        case 'f': scratch_.push_back('\f'); break;
        case 'n': scratch_.push_back('\n'); break;
        case 'r': scratch_.push_back('\r'); break;
        case 't': scratch_.push_back('\t'); break;
        case 'u': parse_unicode_escape(); break;
        default: error("invalid escape");
      }
    }
  }

  uint32_t hex4() {
    if (end_ - p_ < 4) error_at(text_.size(), kEofString);
    uint32_t n = 0;
    for (int k = 0; k < 4; ++k) {
      char c = *p_++;
      uint32_t v;
      if (c >= '0' && c <= '9') v = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v = static_cast<uint32_t>(c - 'A' + 10);
      else error("invalid escape");
      n = (n << 4) | v;
    }
    return n;
  }

  void parse_unicode_escape() {
    uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      append_utf8(scratch_, n);
      return;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char want : {'\\', 'u'}) {
      if (p_ == end_) error_at(text_.size(), kEofString);
      if (*p_++ != want) error("unexpected end of hex escape");
    }
    uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    append_utf8(scratch_, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // p_ is at '-' or a digit.
  Number parse_number() {
    const char* start = p_;
    bool neg = false;
    if (*p_ == '-') {
      neg = true;
      ++p_;
    }
    if (p_ == end_) error(kEofValue);
    char c = *p_++;
    uint64_t sig = 0;
    bool is_float = false;
    if (c == '0') {
      if (p_ < end_ && is_digit(*p_)) peek_error(kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
      sig = static_cast<uint64_t>(c - '0');
      while (p_ < end_ && is_digit(*p_)) {
        uint64_t d = static_cast<uint64_t>(*p_ - '0');
        if (sig > (UINT64_MAX - d) / 10) {
          // Beyond 64 bits: the integer reads as a float.
          is_float = true;
          while (p_ < end_ && is_digit(*p_)) ++p_;
          break;
        }
        sig = sig * 10 + d;
        ++p_;
      }
    } else {
      error(kInvalidNumber);
    }
    // `exact`: sig holds every digit (at most 15 after the integer part)
    // and the value is sig × 10^(exp - frac).
    bool exact = !is_float;
    int64_t frac = 0;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) peek_error(kEofValue);
      if (!is_digit(*p_)) peek_error(kInvalidNumber);
      for (; p_ < end_ && is_digit(*p_); ++p_) {
        if (sig < 100000000000000ULL) {
          sig = sig * 10 + static_cast<uint64_t>(*p_ - '0');
          ++frac;
        } else {
          exact = false;
        }
      }
      is_float = true;
    }
    int exp = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool eneg = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) eneg = *p_++ == '-';
      if (p_ == end_) error(kEofValue);
      if (!is_digit(*p_)) {
        ++p_;
        error(kInvalidNumber);
      }
      const char* mant_end = p_ - (eneg || p_[-1] == '+' ? 2 : 1);
      while (p_ < end_ && is_digit(*p_)) {
        int d = *p_++ - '0';
        if (exp > (INT32_MAX - d) / 10) {
          // An exponent beyond 32 bits: too large unless the number is zero
          // or the exponent negative, which read as zero.
          bool nonzero = false;
          for (const char* q = start; q < mant_end; ++q) nonzero |= *q >= '1' && *q <= '9';
          if (nonzero && !eneg) error("number out of range");
          while (p_ < end_ && is_digit(*p_)) ++p_;
          Number z{NumKind::F64, 0, 0, neg ? -0.0 : 0.0};
          return z;
        }
        exp = exp * 10 + d;
      }
      if (eneg) exp = -exp;
      is_float = true;
    }
    Number n{NumKind::F64, 0, 0, 0.0};
    if (!is_float) {
      // An integer has no minus zero: "-0" is the integer 0.
      if (!neg || sig == 0) {
        n.kind = NumKind::U64;
        n.u = sig;
      } else if (sig <= (uint64_t{1} << 63)) {
        n.kind = NumKind::I64;
        n.i = static_cast<int64_t>(0 - sig);
      } else {
        n.d = -static_cast<double>(sig);
      }
      return n;
    }
    // Both sig and 10^|e| (|e| <= 22) are exact doubles, so one multiply or
    // divide gives the correctly rounded value.
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    int64_t e10 = int64_t{exp} - frac;
    if (exact && sig < (uint64_t{1} << 53) && e10 >= -22 && e10 <= 22) {
      double d = static_cast<double>(sig);
      d = e10 >= 0 ? d * kPow10[e10] : d / kPow10[-e10];
      n.d = neg ? -d : d;
      return n;
    }
    auto r = std::from_chars(start, p_, n.d);
    if (r.ec == std::errc::result_out_of_range) {
      if (float_overflows(start, p_)) error("number out of range");
      n.d = neg ? -0.0 : 0.0;
    }
    return n;
  }

  std::string_view text_;
  const char* base_;
  const char* p_;
  const char* end_;
  Builder& b_;
  std::string scratch_;
};

}  // namespace morvane::json::detail
