#include "sql/ddl/schema_ddl.h"

#include <algorithm>

#include "core/read_view.h"
#include "schema/schema.h"
#include "sql/lexer/lexer.h"
#include "sql/lexer/sql_error.h"

namespace morvane::sql {

namespace {

// A string literal: in single quotes unless the text holds one. Literals
// have no escapes, so a text holding both quotes has no literal form; it is
// written in single quotes, and reads back cut at its first quote.
std::string quoted(std::string_view text) {
  const char q = text.find('\'') == std::string_view::npos ? '\'' : '"';
  std::string out(1, q);
  out.append(text).push_back(q);
  return out;
}

std::string column_text(const schema::FieldDef& f) {
  std::string out = sql_name(f.name);
  out += ' ';
  out += schema::sql_type_word(f.ty);
  if (f.is_primary_key) out += " PRIMARY KEY";
  if (f.default_uuid4) {
    out += " DEFAULT UUIDV4()";
  } else if (f.default_uuid5) {
    out += " DEFAULT UUIDV5(" + quoted(f.default_uuid5->first) + ", " + quoted(f.default_uuid5->second) + ")";
  }
  return out;
}

std::string field_list(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& f : fields) {
    if (!out.empty()) out += ", ";
    out += sql_name(f);
  }
  return out;
}

}  // namespace

std::string sql_name(std::string_view name) {
  try {
    const std::vector<Tok> tokens = tokenize(name);
    if (tokens.size() == 2 && tokens[0].kind == TokKind::Ident && tokens[0].text == name) return std::string(name);
  } catch (const SqlError&) {
    // Not one token: quoted below.
  }
  return quoted(name);
}

std::optional<std::vector<std::string>> schema_statements(const core::ReadView& db, std::string_view table) {
  const schema::TableSchema* declared = db.table_schema(table);
  if (!declared) return std::nullopt;
  const schema::TableSchema& s = *declared;
  const std::string name = sql_name(s.collection);
  std::vector<std::string> out;
  if (!s.fields.empty()) {
    std::string create = "CREATE TABLE " + name + " (";
    for (size_t i = 0; i < s.fields.size(); ++i) {
      if (i) create += ", ";
      create += column_text(s.fields[i]);
    }
    out.push_back(create + ")");
    // CREATE TABLE adds these columns when they are not written.
    for (const char* implied : {"_key", "_created_unix", "_updated_unix"})
      if (!s.find_field(implied)) out.push_back("ALTER TABLE " + name + " DROP COLUMN " + implied);
  }
  const schema::IndexHint& ix = s.indexes;
  auto declare = [&](std::string_view method, const std::vector<std::string>& fields, std::string_view with = {}) {
    std::string stmt = "CREATE INDEX ON " + name + " USING " + std::string(method) + " (" + field_list(fields) + ")";
    if (!with.empty()) stmt.append(" WITH (").append(with).append(")");
    out.push_back(std::move(stmt));
  };
  for (const std::string& f : ix.range) declare("btree", {f});
  // Every table has the hash index on _key from the start.
  for (const std::string& f : ix.hash)
    if (f != "_key") declare("hash", {f});
  // A gist declaration is held as gin is: one trigram index on the field.
  for (const std::string& f : ix.fulltext) declare("gin", {f});
  for (const std::string& f : ix.bm25) declare("bm25", {f});
  for (const std::string& f : ix.spatial) declare("spatial", {f});
  for (const std::string& f : ix.vector) declare("hnsw", {f}, db.hnsw_params_of(f, s.collection).with_text());
  for (const std::vector<std::string>& fields : ix.search) declare("search", fields);
  const bool key_hash = std::find(ix.hash.begin(), ix.hash.end(), "_key") != ix.hash.end();
  // A table that CREATE INDEX alone declared is declared again by an index
  // statement; the hash index on _key serves when it declares no other.
  if (s.fields.empty() && out.empty()) declare("hash", {"_key"});
  if (!key_hash) out.push_back("DROP INDEX ON " + name + " USING hash (_key)");
  return out;
}

std::optional<std::string> schema_ddl(const core::ReadView& db, std::string_view table) {
  const auto statements = schema_statements(db, table);
  if (!statements) return std::nullopt;
  std::string out;
  for (const std::string& s : *statements) {
    if (!out.empty()) out += ";\n";
    out += s;
  }
  return out;
}

}  // namespace morvane::sql
