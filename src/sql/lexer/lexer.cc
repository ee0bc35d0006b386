#include "sql/lexer/lexer.h"

#include <unicode/uchar.h>

#include <charconv>
#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "common/utf8.h"
#include "sql/lexer/sql_error.h"

namespace morvane::sql {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Words start with a Unicode letter or '_' and continue over letters, decimal
// digits, '_' and '/'.
bool is_word_start_cp(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }
bool is_word_cont_cp(char32_t c) {
  const UChar32 u = static_cast<UChar32>(c);
  return u_hasBinaryProperty(u, UCHAR_ALPHABETIC) || u_charType(u) == U_DECIMAL_DIGIT_NUMBER;
}

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  std::vector<Tok> run() {
    std::vector<Tok> out;
    // Statements average well over four bytes a token; a denser text grows
    // the list as usual.
    out.reserve(s_.size() / 4 + 16);
    while (i_ < s_.size()) {
      const char c = s_[i_];
      switch (c) {
        case ' ': case '\t': case '\n': case '\f': case '\r': case ';':
          ++i_;
          continue;
        case '(': one(out, TokKind::LParen); continue;
        case ')': one(out, TokKind::RParen); continue;
        case '*': one(out, TokKind::Star); continue;
        case '+': one(out, TokKind::Plus); continue;
        case ',': one(out, TokKind::Comma); continue;
        case '/':
          if (at(1) == '*') {
            block_comment();
          } else {
            one(out, TokKind::Slash);
          }
          continue;
        case ':': one(out, TokKind::Colon); continue;
        case '=': one(out, TokKind::Eq); continue;
        case '[': one(out, TokKind::LBracket); continue;
        case ']': one(out, TokKind::RBracket); continue;
        case '{': one(out, TokKind::LBrace); continue;
        case '}': one(out, TokKind::RBrace); continue;
        case '!':
          pair_or_fail(out, '=', TokKind::Neq, "=");
          continue;
        case '@':
          pair_or_fail(out, '>', TokKind::ArrayContains, "> after @");
          continue;
        case '>':
          if (at(1) == '=') {
            push(out, TokKind::Gte, 2);
          } else {
            push(out, TokKind::Gt, 1);
          }
          continue;
        case '<':
          less_than(out);
          continue;
        case '-':
          minus(out);
          continue;
        case '.':
          if (at(1) == '.') {
            push(out, TokKind::DotDot, 2);
          } else {
            push(out, TokKind::Dot, 1);
          }
          continue;
        case '\'': case '"':
          string(out, c);
          continue;
        case '$':
          parameter(out);
          continue;
        case '_':
          word(out);
          continue;
        default:
          break;
      }
      if (is_ascii_digit(c)) {
        number(out, i_);
        continue;
      }
      if (is_ascii_alpha(c)) {
        word(out);
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        const utf8::Decoded d = utf8::decode(s_, i_);
        if (is_word_start_cp(d.cp)) {
          word(out);
          continue;
        }
      }
      refuse_foreign_char(c);
      throw SqlError::unexpected_token(char_at(i_), "valid SQL token");
    }
    out.push_back(Tok::of(TokKind::Eof));
    return out;
  }

 private:
  // Characters other dialects give a meaning this grammar has none for.
  void refuse_foreign_char(char c) const {
    std::string message;
    if (c == '?') {
      message = "? is not a parameter marker: parameters are written $1, $2, ... and bound from params";
    } else if (c == '|') {
      message = at(1) == '|' ? "|| is not supported: there is no concatenation operator; CONCAT(field, 'text') adds "
                               "text to a field in a SELECT item"
                             : "| is not supported: there is no bitwise arithmetic";
    } else if (c == '~') {
      message = "~ (regular expressions) is not supported: LIKE and ILIKE match patterns with %";
    } else if (c == '`') {
      message = "backticks do not quote names: write the name as it is, or in quotes ('odd name')";
    } else {
      return;
    }
    throw SqlError::mistake(char_at(i_), "valid SQL token", std::move(message));
  }

  // The byte `k` places ahead of the current one (0 past the end). Every
  // look-ahead test compares with ASCII characters, so a byte that matches is
  // the whole next character, and "enough characters follow" needs no count.
  char at(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  // The whole character starting at byte `p`.
  std::string char_at(size_t p) const { return std::string(s_.substr(p, utf8::decode(s_, p).len)); }

  void one(std::vector<Tok>& out, TokKind k) { push(out, k, 1); }
  void push(std::vector<Tok>& out, TokKind k, size_t len) {
    out.push_back(Tok::of(k));
    i_ += len;
  }

  void pair_or_fail(std::vector<Tok>& out, char second, TokKind k, std::string_view expected) {
    if (i_ + 1 >= s_.size()) throw SqlError::unexpected_eof(expected);
    if (s_[i_ + 1] != second) throw SqlError::unexpected_token(char_at(i_ + 1), expected);
    push(out, k, 2);
  }

  void less_than(std::vector<Tok>& out) {
    if (at(2) == '>') {
      switch (at(1)) {
        case '=': push(out, TokKind::VecCosineOp, 3); return;
        case '-': push(out, TokKind::VecL2Op, 3); return;
        case '#': push(out, TokKind::VecDotOp, 3); return;
        case '+': push(out, TokKind::VecL1Op, 3); return;
        default: break;
      }
    }
    switch (at(1)) {
      case '-': push(out, TokKind::BackArrow, 2); return;
      case '>': push(out, TokKind::Neq, 2); return;
      case '=': push(out, TokKind::Lte, 2); return;
      default: break;
    }
    push(out, TokKind::Lt, 1);
  }

  // "--" runs to the end of the line.
  void line_comment() {
    while (i_ < s_.size() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
  }

  // "/* … */", nested as standard SQL nests them. One left open would hide
  // the rest of the statement, so it is refused.
  void block_comment() {
    size_t depth = 0;
    while (i_ < s_.size()) {
      if (s_[i_] == '/' && at(1) == '*') {
        ++depth;
        i_ += 2;
      } else if (s_[i_] == '*' && at(1) == '/') {
        i_ += 2;
        if (--depth == 0) return;
      } else {
        ++i_;
      }
    }
    throw SqlError::unexpected_eof("*/ to close the comment");
  }

  // Whether a "--" at the cursor reads like a hop of another query language:
  // written against the ")" or "]" before it, or with its run of dashes
  // followed (after any spaces) by ">", "(", "[" or another "-". Spaces
  // before it change nothing: "(a) -- > (b)" is as much a hop as "(a)-->(b)".
  HopLikeComment hop_like_comment() const {
    size_t k = 2;
    while (at(k) == '-') ++k;
    while (at(k) == ' ' || at(k) == '\t') ++k;
    if (at(k) == '>') return HopLikeComment::Forward;
    const char before = i_ > 0 ? s_[i_ - 1] : '\0';
    if (before == ')' || before == ']' || at(k) == '(' || at(k) == '[' || at(k) == '-') return HopLikeComment::Dashes;
    return HopLikeComment::None;
  }

  void minus(std::vector<Tok>& out) {
    if (at(1) == '-') {
      if (!out.empty()) out.back().comment_after = hop_like_comment();
      line_comment();
      return;
    }
    if (at(1) == '>') {
      push(out, at(2) == '>' ? TokKind::LongArrow : TokKind::Arrow, at(2) == '>' ? 3 : 2);
      return;
    }
    if (is_ascii_digit(at(1))) {
      const size_t start = i_;
      ++i_;
      number(out, start);
      return;
    }
    push(out, TokKind::Dash, 1);
  }

  // A run of digits and '.', stopping before a '.' that another '.' follows,
  // then an optional exponent ('e' or 'E', an optional sign, digits). `start`
  // is where the token's text begins (at a leading '-', if any). A number
  // with neither a fraction point nor an exponent is an integer, kept exact
  // when it fits 64 bits.
  void number(std::vector<Tok>& out, size_t start) {
    bool point = false;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_ascii_digit(c)) {
        ++i_;
      } else if (c == '.' && at(1) != '.') {
        point = true;
        ++i_;
      } else {
        break;
      }
    }
    bool exponent = false;
    if (at(0) == 'e' || at(0) == 'E') {
      const size_t sign = (at(1) == '+' || at(1) == '-') ? 1 : 0;
      if (is_ascii_digit(at(1 + sign))) {
        exponent = true;
        i_ += 1 + sign;
        while (i_ < s_.size() && is_ascii_digit(s_[i_])) ++i_;
      }
    }
    const std::string_view run = s_.substr(start, i_ - start);
    if (!point && !exponent) {
      if (auto t = integer_token(run)) {
        out.push_back(*t);
        return;
      }
    }
    double v = 0;
    const auto r = std::from_chars(run.data(), run.data() + run.size(), v);
    if (r.ptr != run.data() + run.size()) {
      // "1." reads as 1: from_chars stops before a trailing point.
      if (!(r.ec == std::errc() && r.ptr + 1 == run.data() + run.size() && run.back() == '.' &&
            run.find('.') == run.size() - 1)) {
        throw SqlError::invalid_number(std::string(run));
      }
    } else if (r.ec == std::errc::result_out_of_range) {
      v = out_of_range_value(run);
    }
    out.push_back(Tok::number(v));
  }

  // An integer run ("-"? digits) that fits 64 bits; none beyond (such a
  // number stays a float).
  static std::optional<Tok> integer_token(std::string_view run) {
    const bool negative = run.front() == '-';
    const std::string_view digits = run.substr(negative ? 1 : 0);
    uint64_t mag = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    if (!negative) return Tok::integer(mag);
    // -0 is the integer 0, as in SQL.
    constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
    if (mag > kMinMagnitude) return std::nullopt;
    if (mag == kMinMagnitude) return Tok::integer(std::numeric_limits<int64_t>::min());
    return Tok::integer(-static_cast<int64_t>(mag));
  }

  // A run that is well formed but beyond the double range: far too large is
  // infinity, far too small is zero, as the power of ten of its first
  // significant digit says.
  static double out_of_range_value(std::string_view run) {
    const bool negative = run.front() == '-';
    const size_t e = run.find_first_of("eE");
    const std::string_view mantissa = run.substr(0, e);
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    int64_t power = 0;
    const size_t first = mantissa.find_first_of("123456789");
    if (first != std::string_view::npos) {
      power = first < point ? static_cast<int64_t>(point - first) - 1 : -static_cast<int64_t>(first - point);
    }
    if (e != std::string_view::npos) {
      // Exponents too long for 64 bits are clamped; they are out of range either way.
      std::string_view ex = run.substr(e + 1);
      const bool minus = !ex.empty() && ex.front() == '-';
      if (!ex.empty() && (ex.front() == '-' || ex.front() == '+')) ex.remove_prefix(1);
      int64_t x = 0;
      for (char c : ex) x = std::min<int64_t>(x * 10 + (c - '0'), int64_t{1} << 40);
      power += minus ? -x : x;
    }
    const double mag = power > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -mag : mag;
  }

  void string(std::vector<Tok>& out, char quote) {
    const size_t begin = i_ + 1;
    const size_t end = s_.find(quote, begin);
    // A string must be closed: run to the end of the text, it would
    // swallow whatever the statement meant to say after it.
    if (end == std::string_view::npos) {
      throw SqlError::unexpected_eof(quote == '\'' ? "' to close the string literal"
                                                   : "\" to close the string literal");
    }
    out.push_back(Tok::str(std::string(s_.substr(begin, end - begin))));
    i_ = end + 1;
  }

  void parameter(std::vector<Tok>& out) {
    const size_t begin = i_ + 1;
    size_t p = begin;
    while (p < s_.size() && is_ascii_digit(s_[p])) ++p;
    if (p == begin) {
      if (is_ascii_alpha(at(1)) || at(1) == '_') {
        size_t end = begin;
        while (end < s_.size() && (is_ascii_alpha(s_[end]) || is_ascii_digit(s_[end]) || s_[end] == '_')) ++end;
        const std::string name(s_.substr(begin, end - begin));
        throw SqlError::mistake("$", "parameter index after $",
                                "named parameters are not supported (at $" + name +
                                    "): parameters are numbered $1, $2, ... and bound from params in order");
      }
      throw SqlError::unexpected_token("$", "parameter index after $");
    }
    const std::string_view digits = s_.substr(begin, p - begin);
    uint64_t index = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (r.ec != std::errc()) throw SqlError::invalid_number(std::string(digits));
    if (index == 0) throw SqlError::invalid_value("parameter index starts at $1, not $0");
    out.push_back(Tok::parameter(index));
    i_ = p;
  }

  void word(std::vector<Tok>& out) {
    const size_t begin = i_;
    bool ascii = true;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || (c == '/' && at(1) != '*')) {
        ++i_;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x80) break;
      const utf8::Decoded d = utf8::decode(s_, i_);
      if (!is_word_cont_cp(d.cp)) break;
      ascii = false;
      i_ += d.len;
    }
    const std::string_view w = s_.substr(begin, i_ - begin);
    if (ascii) {
      if (const auto kw = kw_from_word(w)) {
        out.push_back(Tok::keyword(*kw));
        return;
      }
    }
    out.push_back(Tok::ident(std::string(w)));
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::vector<Tok> tokenize(std::string_view sql) {
  if (!utf8::is_valid(sql)) {
    const std::string lossy = utf8::to_lossy(sql);
    return Lexer(lossy).run();
  }
  return Lexer(sql).run();
}

}  // namespace morvane::sql
