// SQL tokens and keywords.
//
// A token is a kind plus the payload of that kind: `kw` for Kw, `text` for
// Ident (spelling kept) and Str (content), `num` for Num, `param` (1-based)
// for Param. Payload members of other kinds are left at their defaults, so
// two tokens compare equal exactly when kind and payload agree.
//
// A number written without a fraction or an exponent is an integer: when it
// fits 64 bits (-2^63 to 2^64 - 1) `int_kind` says so and `int_bits` holds
// it exactly (the u64, or the i64's bits); `num` always holds the value as
// the nearest double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/number_text.h"

namespace morvane::sql {

// The keywords, in their fixed order. A keyword is matched in any ASCII
// letter case; every other word is an identifier.
enum class Kw : uint8_t {
  Select, From, Where, And, Order, By, Asc, Desc, Limit, Offset,
  All, Between, In, Like, ILike, Null, True, False, Insert, Into,
  Values, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On, Using, Primary, Key, With, VectorNear, Not, Or, Is, As,
  Count, Sum, Avg, Min, Max, Distinct, Group, Having, Show, Drop,
  If, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case,
  When, Then, Else, End, Explain, Analyze, Any, None_, Single, Begin,
  Commit, Rollback, Compact,
};
inline constexpr size_t kKeywordCount = 73;

// The canonical lower-case text ("vector_near"); a keyword standing where a
// name is expected names that text.
std::string_view kw_to_str(Kw kw);
// The variant name shown in messages ("VectorNear", "None_").
std::string_view kw_debug_name(Kw kw);
// The keyword a word spells in any ASCII letter case, if any.
std::optional<Kw> kw_from_word(std::string_view word);

enum class TokKind : uint8_t {
  Kw, Ident, Str, Num, Star, Comma, Eq, Neq, Gt, Lt, Gte, Lte,
  LParen, RParen, LBrace, RBrace, Arrow, LongArrow, BackArrow, Colon,
  LBracket, RBracket, Dot, DotDot, Dash, Plus, Slash,
  VecCosineOp, VecL2Op, VecDotOp, VecL1Op, ArrayContains, Param, Eof,
};

enum class IntKind : uint8_t { None, Unsigned, Signed };

// A "--" comment right after a token that reads like another language's hop
// ("(a)--(b)", "(a) --> (b)", "(a) -- (b)"): graph patterns refuse it rather
// than let it cut the statement short. `Forward` when ">" follows the dashes.
enum class HopLikeComment : uint8_t { None, Dashes, Forward };

struct Tok {
  TokKind kind = TokKind::Eof;
  Kw kw = Kw::Select;
  IntKind int_kind = IntKind::None;
  // Not part of the token's value: == ignores it.
  HopLikeComment comment_after = HopLikeComment::None;
  double num = 0;
  uint64_t int_bits = 0;
  uint64_t param = 0;
  std::string text;

  static Tok of(TokKind k) {
    Tok t;
    t.kind = k;
    return t;
  }
  static Tok keyword(Kw k) {
    Tok t;
    t.kind = TokKind::Kw;
    t.kw = k;
    return t;
  }
  static Tok ident(std::string s) {
    Tok t;
    t.kind = TokKind::Ident;
    t.text = std::move(s);
    return t;
  }
  static Tok str(std::string s) {
    Tok t;
    t.kind = TokKind::Str;
    t.text = std::move(s);
    return t;
  }
  static Tok number(double d) {
    Tok t;
    t.kind = TokKind::Num;
    t.num = d;
    return t;
  }
  static Tok integer(uint64_t u) {
    Tok t = number(static_cast<double>(u));
    t.int_kind = IntKind::Unsigned;
    t.int_bits = u;
    return t;
  }
  static Tok integer(int64_t i) {
    if (i >= 0) return integer(static_cast<uint64_t>(i));
    Tok t = number(static_cast<double>(i));
    t.int_kind = IntKind::Signed;
    t.int_bits = static_cast<uint64_t>(i);
    return t;
  }
  static Tok parameter(uint64_t index) {
    Tok t;
    t.kind = TokKind::Param;
    t.param = index;
    return t;
  }

  bool is(TokKind k) const { return kind == k; }
  bool is_kw(Kw k) const { return kind == TokKind::Kw && kw == k; }
  Tok clone() const { return *this; }
  bool operator==(const Tok& o) const;
};

// The variant name of a kind ("LParen").
std::string_view tok_kind_name(TokKind k);
// The debug text of a token: Comma, Kw(Select), Ident("x"), Num(5.0), Param(2).
std::string debug_text(const Tok& t);
// A token as a statement writes it, for messages: a keyword in upper case,
// a name as written, a string in single quotes, a number in decimal, $n, a
// symbol ("->"), and "end of input".
std::string written_text(const Tok& t);
// A text as a double-quoted debug string: '"' and '\' escaped, \n \t \r, and
// other control characters as \u{hex}.
std::string debug_quoted(std::string_view s);

}  // namespace morvane::sql
