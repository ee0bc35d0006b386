// parse_mutation_inner: every text given to DB.execute starts here. The
// first token chooses the statement; the short statements (DROP, REINDEX,
// SET, BEGIN, COMMIT, ROLLBACK, COMPACT) are read here, the schema
// statements by the grammar in sql/ddl/, the data statements by
// data_grammar.cc.
//
// A statement must be complete and alone: once it has been read only the end
// may follow. Running the first statement of "INSERT …; DELETE FROM t" or
// the "a = 1" part of "WHERE a = 1 b = 2" while passing over the rest would
// report success for something the text did not ask for.
#include <algorithm>
#include <array>
#include <span>
#include <iterator>

#include "sql/lexer/lexer.h"
#include "sql/lexer/mistakes.h"
#include "sql/lexer/parser.h"
#include "sql/statements/compiled_mutation.h"
#include "text_index/unicode.h"

namespace morvane::sql {

namespace {

constexpr std::string_view kStatementWords =
    "INSERT, UPDATE, DELETE, CREATE, DROP, ALTER, REINDEX, COMPACT, SET, BEGIN, COMMIT, or ROLLBACK";

// IF EXISTS after DROP TABLE / DROP INDEX.
bool parse_if_exists(Parser& p) {
  if (!p.at_kw(Kw::If)) return false;
  p.skip();
  if (!p.at_kw(Kw::Exists)) fail_at(p.peek(), "EXISTS");
  p.skip();
  return true;
}

CompiledMutation parse_drop(Parser& p) {
  if (p.at_kw(Kw::Table)) {
    p.skip();
    CompiledMutation::DropTable out;
    out.if_exists = parse_if_exists(p);
    out.table = p.expect_ident();
    return CompiledMutation{std::move(out)};
  }
  if (!p.at_kw(Kw::Index)) fail_at(p.peek(), "TABLE or INDEX");
  p.skip();
  CompiledMutation::DropIndex out;
  out.if_exists = parse_if_exists(p);
  p.expect_kw(Kw::On, "ON");
  out.table = p.expect_ident();
  p.expect_kw(Kw::Using, "USING");
  const std::string word = ascii_upper(p.expect_ident());
  const auto method = std::find_if(std::begin(schema::kAllIndexMethods), std::end(schema::kAllIndexMethods),
                                   [&](IndexMethod m) { return ascii_iequals(to_string(m), word); });
  if (method == std::end(schema::kAllIndexMethods)) {
    throw SqlError::unexpected_token(word, "BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH");
  }
  out.method = *method;
  p.expect_lparen();
  out.field = p.expect_ident();
  p.expect_rparen();
  return CompiledMutation{std::move(out)};
}

CompiledMutation parse_reindex(Parser& p) {
  CompiledMutation::Reindex out;
  p.expect_kw(Kw::On, "ON");
  out.table = p.expect_ident();
  p.expect_kw(Kw::Using, "USING");
  const std::string word = text_index::unicode::lower_case(p.expect_ident());
  const auto method = schema::index_method_from_text(word);
  if (!method) throw SqlError::unexpected_token(word, "btree, hash, gin, gist, bm25, spatial, hnsw, or search");
  out.method = *method;
  p.expect_lparen();
  out.fields.push_back(p.expect_ident());
  while (p.at(TokKind::Comma)) {
    p.skip();
    out.fields.push_back(p.expect_ident());
  }
  p.expect_rparen();
  return CompiledMutation{std::move(out)};
}

// The settings SET takes, each with the words it may be set to.
struct Setting {
  std::string_view name;
  std::array<std::string_view, 3> values;
  size_t count;
};
constexpr Setting kSettings[] = {
    {"WAL_MODE", {"physical", "logical"}, 2},
    {"WAL_SYNC", {"full", "barrier", "os"}, 3},
    {"WAL_FORMAT", {"json", "binary"}, 2},
};

// A SET that does not read `SET name = word`: what is wrong (at the token
// `t`) and every statement that would be taken, or the one meant when `t`
// is itself a value of the setting.
[[noreturn]] void refuse_set(const Setting& s, const Tok& t, std::string_view problem) {
  const std::span<const std::string_view> values(s.values.data(), s.count);
  const bool named = t.kind == TokKind::Ident || t.kind == TokKind::Str;
  const std::string word = named ? text_index::unicode::lower_case(t.text) : std::string();
  const bool meant = std::find(values.begin(), values.end(), word) != values.end();
  std::string fix;
  for (std::string_view v : values) {
    if (meant && word != v) continue;
    const bool last = meant || v == values.back();
    fix.append(fix.empty() ? "" : last ? " or " : ", ").append("SET ").append(s.name).append(" = ").append(v);
  }
  std::string message = "SET " + std::string(s.name) + " " + std::string(problem);
  if (t.kind != TokKind::Eof) message += " (at " + written_text(t) + ")";
  message += ": write " + fix;
  throw SqlError::mistake(written_text(t), "=", std::move(message));
}

CompiledMutation parse_set(Parser& p) {
  const std::string name = p.expect_ident();
  const std::string upper = ascii_upper(name);
  const auto* setting = std::find_if(std::begin(kSettings), std::end(kSettings),
                                     [&](const Setting& s) { return s.name == upper; });
  if (setting == std::end(kSettings)) throw SqlError::unexpected_token(name, "WAL_FORMAT, WAL_MODE, or WAL_SYNC");
  if (!p.at(TokKind::Eq)) refuse_set(*setting, p.peek(), "takes = before its value");
  p.skip();
  const Tok value = p.advance();
  // A name stands bare or quoted, here as everywhere.
  if (value.kind != TokKind::Ident && value.kind != TokKind::Str) refuse_set(*setting, value, "is set to a word");
  const std::string word = text_index::unicode::lower_case(value.text);
  size_t which = 0;
  while (which < setting->count && setting->values[which] != word) ++which;
  if (which == setting->count) refuse_set(*setting, value, "takes no such value");
  if (upper == "WAL_MODE") return CompiledMutation{CompiledMutation::SetWalMode{which == 1}};
  if (upper == "WAL_SYNC") return CompiledMutation{CompiledMutation::SetWalSync{static_cast<uint8_t>(which)}};
  return CompiledMutation{CompiledMutation::SetWalFormat{which == 1}};
}

// The common SQL tail of BEGIN, COMMIT and ROLLBACK: one TRANSACTION or WORK.
void skip_transaction_word(Parser& p) {
  if (p.at(TokKind::Ident) &&
      (ascii_iequals(p.peek().text, "TRANSACTION") || ascii_iequals(p.peek().text, "WORK"))) {
    p.skip();
  }
}

CompiledMutation parse_statement(Parser& p) {
  const Tok& first = p.peek();
  if (first.kind != TokKind::Kw) fail_at(first, kStatementWords);
  switch (first.kw) {
    case Kw::Insert:
      p.skip();
      if (p.at_kw(Kw::Into)) return p.parse_insert_node();
      if (p.at(TokKind::LParen)) return CompiledMutation{CompiledMutation::InsertEdges{p.parse_insert_edge()}};
      fail_at(p.peek(), "INTO or (");
    case Kw::Delete:
      p.skip();
      if (p.at_kw(Kw::From)) return CompiledMutation{CompiledMutation::Delete{p.parse_delete_node()}};
      if (p.at(TokKind::LParen)) return CompiledMutation{CompiledMutation::DeleteEdges{p.parse_delete_edge()}};
      fail_at(p.peek(), "FROM or (");
    case Kw::Update:
      return p.parse_update();
    case Kw::Match:
      return p.parse_match_insert();
    case Kw::Create:
      p.skip();
      if (p.at_kw(Kw::Index)) return p.parse_create_index();
      {
        TableSchema schema = p.parse_create_table();
        std::string table = schema.collection;
        return CompiledMutation{CompiledMutation::CreateTable{std::move(table), std::move(schema)}};
      }
    case Kw::Drop:
      p.skip();
      return parse_drop(p);
    case Kw::Alter:
      p.skip();
      return p.parse_alter_table();
    case Kw::Reindex:
      p.skip();
      return parse_reindex(p);
    case Kw::Set:
      p.skip();
      return parse_set(p);
    case Kw::Begin:
      p.skip();
      skip_transaction_word(p);
      return CompiledMutation{CompiledMutation::Begin{}};
    case Kw::Commit:
      p.skip();
      skip_transaction_word(p);
      return CompiledMutation{CompiledMutation::Commit{}};
    case Kw::Rollback:
      p.skip();
      skip_transaction_word(p);
      return CompiledMutation{CompiledMutation::Rollback{}};
    case Kw::Compact:
      p.skip();
      return CompiledMutation{CompiledMutation::Compact{}};
    default:
      fail_at(first, kStatementWords);
  }
}

}  // namespace

CompiledMutation parse_mutation_inner(std::string_view sql, std::vector<json::Value> params) {
  Parser p(tokenize(sql), std::move(params));
  return parse_explained(p, Entry::Execute, [&] {
    CompiledMutation out = parse_statement(p);
    if (!p.at_eof()) fail_at(p.peek(), "end of statement");
    return out;
  });
}

}  // namespace morvane::sql
