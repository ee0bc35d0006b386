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
  if (!p.at_kw(Kw::Exists)) throw SqlError::unexpected_token(debug_text(p.peek()), "EXISTS");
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
  if (!p.at_kw(Kw::Index)) throw SqlError::unexpected_token(debug_text(p.peek()), "TABLE or INDEX");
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

CompiledMutation parse_set(Parser& p) {
  const std::string name = p.expect_ident();
  const std::string upper = ascii_upper(name);
  if (upper != "WAL_MODE" && upper != "WAL_SYNC" && upper != "WAL_FORMAT") {
    throw SqlError::unexpected_token(name, "WAL_FORMAT, WAL_MODE, or WAL_SYNC");
  }
  if (!p.at(TokKind::Eq)) throw SqlError::unexpected_token(debug_text(p.peek()), "=");
  p.skip();
  const std::string value = text_index::unicode::lower_case(p.expect_ident());
  if (upper == "WAL_MODE") {
    if (value == "physical") return CompiledMutation{CompiledMutation::SetWalMode{false}};
    if (value == "logical") return CompiledMutation{CompiledMutation::SetWalMode{true}};
    throw SqlError::unexpected_token(value, "physical or logical");
  }
  if (upper == "WAL_SYNC") {
    if (value == "full") return CompiledMutation{CompiledMutation::SetWalSync{0}};
    if (value == "barrier") return CompiledMutation{CompiledMutation::SetWalSync{1}};
    if (value == "os") return CompiledMutation{CompiledMutation::SetWalSync{2}};
    throw SqlError::unexpected_token(value, "full, barrier, or os");
  }
  if (value == "json") return CompiledMutation{CompiledMutation::SetWalFormat{false}};
  if (value == "binary") return CompiledMutation{CompiledMutation::SetWalFormat{true}};
  throw SqlError::unexpected_token(value, "json or binary");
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
    if (!p.at_eof()) throw SqlError::unexpected_token(debug_text(p.peek()), "end of statement");
    return out;
  });
}

}  // namespace morvane::sql
