/*
 * Checks the SQL lexer by example: tables pair an input text with the tokens or the error message
 * that tokenize must give. Success cases compare whole token vectors, and failure cases catch
 * SqlError and compare its text. The remaining tests pin the parts these comparisons lean on,
 * namely the debug and display texts, the keyword table in both directions, and the wording of the
 * SqlError factories. Cases share no state, so rows can be added or reordered freely, but a
 * changed message must be changed here word for word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql/lexer/lexer.h"
#include "sql/lexer/sql_error.h"

namespace morvane::sql {
namespace {

using K = TokKind;

Tok kw(Kw k) { return Tok::keyword(k); }
Tok id(std::string s) { return Tok::ident(std::move(s)); }
Tok str(std::string s) { return Tok::str(std::move(s)); }
// Builds a float token even when the argument is written as an integer: num(1) is what the text
// `1.` gives, while `1` gives int_(1).
Tok num(double d) { return Tok::number(d); }
// Takes a signed value, so integers above INT64_MAX, such as UINT64_MAX, are built with
// Tok::integer directly in the tables.
Tok int_(int64_t i) { return Tok::integer(i); }
Tok op(K k) { return Tok::of(k); }

// Used for the failure message alone; the space after each token, the last one included, has no
// effect on a comparison.
std::string render(const std::vector<Tok>& toks) {
  std::string out;
  for (const Tok& t : toks) out += debug_text(t) + " ";
  return out;
}

struct LexCase {
  std::string sql;
  std::vector<Tok> want;  // without the final Eof
};

TEST(SqlLexer, TokenLists) {
  const double inf = std::numeric_limits<double>::infinity();
  // A dash directly before a digit belongs to the number, whatever stands before it: `3-2` gives 3
  // and -2, while `- 3.5` gives Dash and 3.5. Operators take the longest match first, so `a<-5` is
  // BackArrow and 5, not Lt and -5. An exponent without digits is given back: `1e+x` becomes 1, e,
  // Plus, x. A slash joins words, as in `users/alice`, but stands alone between numbers, as in
  // `3/4`.
  const std::vector<LexCase> cases = {
      {"", {}},
      {"  ;; \t\n\r\f ;", {}},
      {"select SELECT SeLeCt", {kw(Kw::Select), kw(Kw::Select), kw(Kw::Select)}},
      {"Vector_Near none ILIKE", {kw(Kw::VectorNear), kw(Kw::None_), kw(Kw::ILike)}},
      {"users/alice /x", {id("users/alice"), op(K::Slash), id("x")}},
      {"_x x_1 X1y", {id("_x"), id("x_1"), id("X1y")}},
      {"-3.5 - 3.5 3-2 x-1", {num(-3.5), op(K::Dash), num(3.5), int_(3), int_(-2), id("x"), int_(-1)}},
      // Without a point or an exponent a number is an integer, exact over
      // 64 bits; -0 is the integer 0; beyond 64 bits it is a float.
      {"1..10 1. 1e5 0.25", {int_(1), op(K::DotDot), int_(10), num(1), num(1e5), num(0.25)}},
      {"9007199254740993 -9223372036854775808 18446744073709551615 18446744073709551616 -0",
       {Tok::integer(uint64_t{9007199254740993}), int_(INT64_MIN), Tok::integer(UINT64_MAX),
        num(18446744073709551616.0), int_(0)}},
      {"2.5E3 1e-5 1E+2 -2e2 123.0e-2 1.e1", {num(2500), num(1e-5), num(100), num(-200), num(1.23), num(10)}},
      {"1e 1ex 1e+x", {int_(1), id("e"), int_(1), id("ex"), int_(1), id("e"), op(K::Plus), id("x")}},
      {"1e400 -1e400 1e-400 0.0001e-400", {num(inf), num(-inf), num(0), num(0)}},
      {"a.b ..", {id("a"), op(K::Dot), id("b"), op(K::DotDot)}},
      {"\"x\" 'a\"b' \"it's\"", {str("x"), str("a\"b"), str("it's")}},
      {"'it''s' ''", {str("it"), str("s"), str("")}},
      {"'; --' x", {str("; --"), id("x")}},
      {"->> -> <- <> != <=> <= <-> <#> <+> @> >= > < =",
       {op(K::LongArrow), op(K::Arrow), op(K::BackArrow), op(K::Neq), op(K::Neq), op(K::VecCosineOp),
        op(K::Lte), op(K::VecL2Op), op(K::VecDotOp), op(K::VecL1Op), op(K::ArrayContains), op(K::Gte),
        op(K::Gt), op(K::Lt), op(K::Eq)}},
      {"( ) * + , / : [ ] { }",
       {op(K::LParen), op(K::RParen), op(K::Star), op(K::Plus), op(K::Comma), op(K::Slash), op(K::Colon),
        op(K::LBracket), op(K::RBracket), op(K::LBrace), op(K::RBrace)}},
      {"a<-5", {id("a"), op(K::BackArrow), int_(5)}},
      {"<", {op(K::Lt)}},
      {"<-", {op(K::BackArrow)}},
      {"<=", {op(K::Lte)}},
      {"<=x", {op(K::Lte), id("x")}},
      {"-", {op(K::Dash)}},
      {"->", {op(K::Arrow)}},
      // "--" starts a comment wherever it stands outside a string.
      {"-->", {}},
      {"a -- b\nc", {id("a"), id("c")}},
      {"a -- b\r c", {id("a"), id("c")}},
      {"5--3", {int_(5)}},
      {"x-- -1", {id("x")}},
      {"a /* b */ c/**/d", {id("a"), id("c"), id("d")}},
      {"users/*x*/ users/x", {id("users"), id("users/x")}},
      {"1/*x*/2 3/4", {int_(1), int_(2), int_(3), op(K::Slash), int_(4)}},
      {"/* a /* b */ c */ d", {id("d")}},
      {"/* -- */ a -- /*", {id("a")}},
      {"'--' \"/*\" '*/'", {str("--"), str("/*"), str("*/")}},
      {"-a", {op(K::Dash), id("a")}},
      {"$12 $01", {Tok::parameter(12), Tok::parameter(1)}},
      {"$18446744073709551615", {Tok::parameter(18446744073709551615ull)}},
      {"naïve café_1 名前 straße/ß", {id("naïve"), id("café_1"), id("名前"), id("straße/ß")}},
      {"x٣ é9", {id("x٣"), id("é9")}},
      {"(a:users {n: 1})-[:knows*1..3]->(b)",
       {op(K::LParen), id("a"), op(K::Colon), id("users"), op(K::LBrace), id("n"), op(K::Colon), int_(1),
        op(K::RBrace), op(K::RParen), op(K::Dash), op(K::LBracket), op(K::Colon), id("knows"), op(K::Star),
        int_(1), op(K::DotDot), int_(3), op(K::RBracket), op(K::Arrow), op(K::LParen), id("b"),
        op(K::RParen)}},
      {std::string(400, '9'), {num(inf)}},
      {"-" + std::string(400, '9'), {num(-inf)}},
      {"0." + std::string(400, '0') + "1", {num(0)}},
      // Ill-formed UTF-8 inside a string decodes with a substitute.
      {"'a\xff" "b'", {str("a\xef\xbf\xbd" "b")}},
  };
  for (const auto& c : cases) {
    // A copy, because the case is const and the closing Eof still has to be added; for the empty
    // input the expected list is therefore just Eof.
    std::vector<Tok> want = c.want;
    want.push_back(op(K::Eof));
    const std::vector<Tok> got = tokenize(c.sql);
    EXPECT_EQ(got, want) << c.sql << "\n got: " << render(got) << "\nwant: " << render(want);
  }
}

TEST(SqlLexer, Errors) {
  // The text after "got" is the offending piece, not the whole input: `<#x` names `#`, because `<`
  // alone is already a token. `1.2.3` fails as one malformed number, unlike `1..10`, which splits
  // at the two dots. `'it''s` fails because a doubled quote is no escape: 'it' closes, then 's
  // opens a second string that never ends. The largest parameter index is 18446744073709551615;
  // one more is an invalid number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"!", "unexpected end of input, expected ="},
      {"a !", "unexpected end of input, expected ="},
      {"a!b", "expected =, got `b`"},
      {"!é", "expected =, got `é`"},
      {"@", "unexpected end of input, expected > after @"},
      {"x @ y", "expected > after @, got ` `"},
      {"@=", "expected > after @, got `=`"},
      {"$", "expected parameter index after $, got `$`"},
      {"$a", "named parameters are not supported (at $a): parameters are numbered $1, $2, ... and bound from params in "
             "order"},
      {"$0", "invalid value: parameter index starts at $1, not $0"},
      {"$000", "invalid value: parameter index starts at $1, not $0"},
      {"$18446744073709551616", "invalid number: `18446744073709551616`"},
      {"1.2.3", "invalid number: `1.2.3`"},
      {"-1.2.", "invalid number: `-1.2.`"},
      // A string literal must be closed.
      {"x = 'abc", "unexpected end of input, expected ' to close the string literal"},
      {"x = \"ab", "unexpected end of input, expected \" to close the string literal"},
      {"'it''s", "unexpected end of input, expected ' to close the string literal"},
      {"#", "expected valid SQL token, got `#`"},
      {"<#x", "expected valid SQL token, got `#`"},
      {"a % b", "expected valid SQL token, got `%`"},
      {"\xc2\xa0", "expected valid SQL token, got `\xc2\xa0`"},
      {"a\vb", "expected valid SQL token, got `\v`"},
      {"\xe2\x82\xac", "expected valid SQL token, got `\xe2\x82\xac`"},
      {"²", "expected valid SQL token, got `²`"},
      {"x\xff", "expected valid SQL token, got `\xef\xbf\xbd`"},
      {"a /* b", "unexpected end of input, expected */ to close the comment"},
      {"/* a /* b */", "unexpected end of input, expected */ to close the comment"},
      {"/*/", "unexpected end of input, expected */ to close the comment"},
  };
  for (const auto& [sql, message] : cases) {
    try {
      tokenize(sql);
      // Reached when tokenize returns normally. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error for " << sql;
    } catch (const SqlError& e) {
      EXPECT_EQ(std::string(e.what()), message) << sql;
    }
  }
}

TEST(SqlLexer, NulIsNoToken) {
  try {
    // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string
    // would end at the NUL and hold just `a`, which lexes without error.
    tokenize(std::string("a\0b", 3));
    ADD_FAILURE();
  } catch (const SqlError& e) {
    // The parts of the error are compared instead of what(), since a C string would be cut off at
    // the NUL it quotes.
    EXPECT_EQ(e.kind(), SqlError::Kind::UnexpectedToken);
    EXPECT_EQ(e.found(), std::string(1, '\0'));
    EXPECT_EQ(e.expected(), "valid SQL token");
  }
}

TEST(SqlLexer, DebugTexts) {
  const std::vector<std::pair<Tok, std::string>> cases = {
      {kw(Kw::Select), "Kw(Select)"},
      {kw(Kw::None_), "Kw(None_)"},
      {kw(Kw::VectorNear), "Kw(VectorNear)"},
      {id("x"), "Ident(\"x\")"},
      {str("a\"b"), "Str(\"a\\\"b\")"},
      {str("back\\slash"), "Str(\"back\\\\slash\")"},
      {str("a\nb\tc\rd\x01\x7f\xc2\x85é"), "Str(\"a\\nb\\tc\\rd\\u{1}\\u{7f}\\u{85}é\")"},
      {num(0), "Num(0.0)"},
      {num(-0.0), "Num(-0.0)"},
      {num(5), "Num(5.0)"},
      {num(-0.25), "Num(-0.25)"},
      {num(1e16), "Num(1e16)"},
      {num(1.5e16), "Num(1.5e16)"},
      {num(9999999999999998), "Num(9999999999999998.0)"},
      {num(1e-5), "Num(1e-5)"},
      {num(0.0001), "Num(0.0001)"},
      {num(1.25e-7), "Num(1.25e-7)"},
      {num(0.1), "Num(0.1)"},
      {num(123456.789), "Num(123456.789)"},
      {num(std::numeric_limits<double>::infinity()), "Num(inf)"},
      {Tok::parameter(2), "Param(2)"},
      {op(K::Comma), "Comma"},
      {op(K::Eof), "Eof"},
      {op(K::VecCosineOp), "VecCosineOp"},
      {op(K::ArrayContains), "ArrayContains"},
  };
  for (const auto& [tok, text] : cases) EXPECT_EQ(debug_text(tok), text);
  // Unlike debug_text, display_number adds no `.0` to whole numbers and writes out large and small
  // values without an exponent, so -1.5e-7 becomes -0.00000015.
  EXPECT_EQ(display_number(-1), "-1");
  EXPECT_EQ(display_number(-2.5), "-2.5");
  EXPECT_EQ(display_number(-1e20), "-100000000000000000000");
  EXPECT_EQ(display_number(-1.5e-7), "-0.00000015");
  EXPECT_EQ(display_number(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(display_number(std::nan("")), "NaN");
}

TEST(SqlLexer, KeywordTable) {
  EXPECT_EQ(kw_to_str(Kw::Select), "select");
  EXPECT_EQ(kw_to_str(Kw::VectorNear), "vector_near");
  EXPECT_EQ(kw_to_str(Kw::None_), "none");
  EXPECT_EQ(kw_to_str(Kw::Compact), "compact");
  EXPECT_EQ(kw_to_str(Kw::ILike), "ilike");
  // Every keyword's text reads back as that keyword, in any letter case.
  for (size_t i = 0; i < kKeywordCount; ++i) {
    // The cast walks the whole table only while the Kw values run from 0 to kKeywordCount - 1
    // without gaps.
    const Kw k = static_cast<Kw>(i);
    std::string upper(kw_to_str(k));
    // std::toupper is undefined for negative values other than EOF, so the char goes through
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(kw_from_word(kw_to_str(k)), k);
    EXPECT_EQ(kw_from_word(upper), k);
  }
  // These words must stay usable as plain names. A keyword matches as a whole word only:
  // `vector_nearest` merely begins with vector_near, and `selecT1` has a digit too many.
  for (const char* word : {"tables", "edges", "now", "uuidv4", "wal_mode", "transaction", "type", "s",
                           "vector_nearest", "selecT1"}) {
    EXPECT_FALSE(kw_from_word(word).has_value()) << word;
  }
}

TEST(SqlError, DisplayTexts) {
  // The found text comes first and the expected text second, the reverse of their order in the
  // message; swapped arguments would still compile.
  EXPECT_STREQ(SqlError::unexpected_token(",", ")").what(), "expected ), got `,`");
  EXPECT_STREQ(SqlError::unexpected_eof("value").what(), "unexpected end of input, expected value");
  EXPECT_STREQ(SqlError::invalid_number("1.2.3").what(), "invalid number: `1.2.3`");
  EXPECT_STREQ(SqlError::missing_field("_key").what(), "INSERT requires a `_key` field");
  EXPECT_STREQ(SqlError::field_count_mismatch(2, 3).what(), "field count (2) does not match value count (3)");
  EXPECT_STREQ(SqlError::invalid_value("x").what(), "invalid value: x");
  EXPECT_STREQ(SqlError::group_by_violation("name").what(),
               "column \"name\" must appear in the GROUP BY clause or be used in an aggregate function");
  // The index asked for comes first, then the number of parameters given.
  EXPECT_STREQ(SqlError::param_out_of_range(3, 2).what(), "parameter $3 out of range (only 2 parameter(s) provided)");
  EXPECT_STREQ(SqlError::param_type_mismatch(1, "number").what(), "parameter $1: expected number");
  EXPECT_STREQ(SqlError::transaction_error("no transaction").what(), "transaction error: no transaction");
  EXPECT_EQ(SqlError::param_out_of_range(3, 2).kind(), SqlError::Kind::ParamOutOfRange);
}

}  // namespace
}  // namespace morvane::sql
