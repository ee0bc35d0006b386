/*
 * Maps words to keywords, compares tokens, and renders tokens as text in two forms. The debug form
 * shows a token's kind with its payload, while the written form shows it the way a statement would
 * spell it, for use in messages. Keyword and kind lookups index fixed tables by the enum's numeric
 * value, so each table must keep exactly the order of its enum. Both forms share one quoting
 * routine, which differs only in how it treats quotes and backslashes.
 */
#include "sql/lexer/token.h"

#include <absl/container/flat_hash_map.h>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace morvane::sql {

namespace {

// `text` is the lower-case spelling that lookups match; `name` is what debug output prints.
struct KwInfo {
  std::string_view text;
  std::string_view name;
};

// Entry i belongs to the Kw whose value is i, both when a word is looked up and when a keyword is
// printed. Inserting or moving a row without the same change in the enum makes words resolve to
// the wrong keyword.
constexpr KwInfo kKeywords[kKeywordCount] = {
    {"select", "Select"},   {"from", "From"},         {"where", "Where"},
    {"and", "And"},         {"order", "Order"},       {"by", "By"},
    {"asc", "Asc"},         {"desc", "Desc"},         {"limit", "Limit"},
    {"offset", "Offset"},   {"all", "All"},           {"between", "Between"},
    {"in", "In"},           {"like", "Like"},         {"ilike", "ILike"},
    {"null", "Null"},       {"true", "True"},         {"false", "False"},
    {"insert", "Insert"},   {"into", "Into"},         {"values", "Values"},
    {"delete", "Delete"},   {"update", "Update"},     {"set", "Set"},
    {"match", "Match"},     {"return", "Return"},     {"union", "Union"},
    {"create", "Create"},   {"table", "Table"},       {"index", "Index"},
    {"on", "On"},           {"using", "Using"},       {"primary", "Primary"},
    {"key", "Key"},         {"with", "With"},         {"vector_near", "VectorNear"},
    {"not", "Not"},         {"or", "Or"},             {"is", "Is"},
    {"as", "As"},           {"count", "Count"},       {"sum", "Sum"},
    {"avg", "Avg"},         {"min", "Min"},           {"max", "Max"},
    {"distinct", "Distinct"}, {"group", "Group"},     {"having", "Having"},
    {"show", "Show"},       {"drop", "Drop"},         {"if", "If"},
    {"exists", "Exists"},   {"alter", "Alter"},       {"column", "Column"},
    {"rename", "Rename"},   {"to", "To"},             {"add", "Add"},
    {"default", "Default"}, {"reindex", "Reindex"},   {"case", "Case"},
    {"when", "When"},       {"then", "Then"},         {"else", "Else"},
    {"end", "End"},         {"explain", "Explain"},   {"analyze", "Analyze"},
    {"any", "Any"},         {"none", "None_"},        {"single", "Single"},
    {"begin", "Begin"},     {"commit", "Commit"},     {"rollback", "Rollback"},
    {"compact", "Compact"},
};

// Sizes the stack buffer in kw_from_word and bounds its input. A longer keyword added to the table
// would not be recognised until this is raised.
constexpr size_t kLongestKeyword = 11;  // vector_near

// Built once on first use and deliberately never freed, so it stays usable during program exit.
// The string_view keys point at literals, which live as long as the program.
const absl::flat_hash_map<std::string_view, Kw>& keyword_map() {
  static const auto* m = [] {
    auto* out = new absl::flat_hash_map<std::string_view, Kw>();
    for (size_t i = 0; i < kKeywordCount; ++i) out->emplace(kKeywords[i].text, static_cast<Kw>(i));
    return out;
  }();
  return *m;
}

// Indexed by TokKind. The array takes its size from its entries, so the compiler does not notice a
// missing one; a new kind needs its name at the matching place here and in kSymbols.
constexpr std::string_view kKindNames[] = {
    "Kw",       "Ident",     "Str",      "Num",       "Star",        "Comma",   "Eq",
    "Neq",      "Gt",        "Lt",       "Gte",       "Lte",         "LParen",  "RParen",
    "LBrace",   "RBrace",    "Arrow",    "LongArrow", "BackArrow",   "Colon",   "LBracket",
    "RBracket", "Dot",       "DotDot",   "Dash",      "Plus",        "Slash",   "VecCosineOp",
    "VecL2Op",  "VecDotOp",  "VecL1Op",  "ArrayContains", "Param",   "Eof",
};

}  // namespace

std::string_view kw_to_str(Kw kw) { return kKeywords[static_cast<size_t>(kw)].text; }
std::string_view kw_debug_name(Kw kw) { return kKeywords[static_cast<size_t>(kw)].name; }

std::optional<Kw> kw_from_word(std::string_view word) {
  // No keyword is shorter than two letters, and the upper bound keeps the copy below inside
  // `lower`.
  if (word.size() < 2 || word.size() > kLongestKeyword) return std::nullopt;
  char lower[kLongestKeyword];
  for (size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    // Folds ASCII letters only, independent of locale; other bytes, such as the underscore in
    // VECTOR_NEAR, pass unchanged.
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  const auto& m = keyword_map();
  const auto it = m.find(std::string_view(lower, word.size()));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

bool Tok::operator==(const Tok& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case TokKind::Kw: return kw == o.kw;
    case TokKind::Ident:
    case TokKind::Str: return text == o.text;
    case TokKind::Num:
      // An integer literal and a non-integer number are unequal even when their doubles agree.
      if (int_kind != o.int_kind) return false;
      // Integers compare by their exact bits, because a double cannot tell neighbours beyond 2^53
      // apart, such as 9007199254740992 and 9007199254740993.
      if (int_kind != IntKind::None) return int_bits == o.int_bits;
      // NaN equals NaN here, unlike in plain floating-point comparison, so a token always equals
      // its own copy.
      return num == o.num || (std::isnan(num) && std::isnan(o.num));
    case TokKind::Param: return param == o.param;
    default: return true;
  }
}

std::string_view tok_kind_name(TokKind k) { return kKindNames[static_cast<size_t>(k)]; }

namespace {

// `s` between `quote`s, control characters shown as escapes (\n, \t, \r,
// \u{hex}). A debug string escapes its quote and backslashes; a written
// string doubles its quote, as the statement writes it.
std::string quoted(std::string_view s, char quote, bool debug) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
      case '\'':
        // The other quote character needs no escape and is copied as it is: it's becomes "it's" in
        // debug form but 'it''s' in written form.
        if (c != static_cast<unsigned char>(quote)) break;
        out += debug ? "\\" : std::string(1, quote);
        out.push_back(quote);
        continue;
      case '\\':
        if (!debug) break;
        out += "\\\\";
        continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    unsigned cp = 0;
    if (c < 0x20 || c == 0x7F) {
      cp = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      cp = static_cast<unsigned char>(s[++i]);  // a C1 control character
    } else {
      // Other bytes, including those of multi-byte UTF-8 characters, are copied one at a time,
      // which leaves the sequences whole.
      out.push_back(static_cast<char>(c));
      continue;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string debug_quoted(std::string_view s) { return quoted(s, '"', true); }

// Kinds with a payload give text such as Ident("name"), Kw(VectorNear) or Param(3); the others
// give the bare kind name.
std::string debug_text(const Tok& t) {
  std::string out(tok_kind_name(t.kind));
  switch (t.kind) {
    case TokKind::Kw:
      out.append("(").append(kw_debug_name(t.kw)).append(")");
      break;
    case TokKind::Ident:
    case TokKind::Str:
      out.append("(").append(debug_quoted(t.text)).append(")");
      break;
    case TokKind::Num:
      out.append("(").append(debug_number(t.num)).append(")");
      break;
    case TokKind::Param:
      out.append("(").append(std::to_string(t.param)).append(")");
      break;
    default:
      break;
  }
  return out;
}

std::string written_text(const Tok& t) {
  // Indexed by TokKind like kKindNames. The empty entries hold the places of Kw, Ident, Str, Num
  // and Param, which the switch renders itself, and keep the later symbols aligned.
  static constexpr std::string_view kSymbols[] = {
      "",  "",  "",   "",   "*",  ",",   "=",  "!=",  ">",   "<",   ">=",  "<=", "(",   ")",  "{",  "}",  "->",
      "->>", "<-", ":", "[", "]", ".", "..", "-", "+", "/", "<=>", "<->", "<#>", "<+>", "@>", "", "end of input",
  };
  switch (t.kind) {
    case TokKind::Kw: {
      std::string out(kw_to_str(t.kw));
      // Keywords come out in upper case however they were typed, since the token keeps only which
      // keyword it is.
      for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
      return out;
    }
    case TokKind::Ident: return t.text;
    case TokKind::Str: return quoted(t.text, '\'', false);
    case TokKind::Num: return display_number(t.num);
    case TokKind::Param: {
      // Built in place: GCC 12's Release build misreads `"$" + std::to_string(..)` as an overlapping copy.
      std::string out(1, '$');
      out += std::to_string(t.param);
      return out;
    }
    default: return std::string(kSymbols[static_cast<size_t>(t.kind)]);
  }
}

}  // namespace morvane::sql
