// CREATE TABLE, CREATE INDEX and ALTER TABLE, and the column default clause
// they share.
#include <algorithm>
#include <cmath>

#include "sql/lexer/parser.h"
#include "sql/statements/compiled_mutation.h"
#include "text_index/unicode.h"

namespace morvane::sql {

namespace {

// Columns named like timestamps are stamped with the current time; the
// declared type does not enter into it.
void set_name_flags(FieldDef& def) {
  const std::string_view n = def.name;
  // The suffix is matched exactly and with case: "created_at" and "start_time" are stamped,
  // "format" and "Created_AT" are not. A bare "_at" (3 characters) or "_time" (5) passes its
  // length test too.
  const bool stamped = (n.size() >= 3 && n.ends_with("_at")) || (n.size() > 4 && n.ends_with("_time"));
  def.is_timestamptz = stamped;
  def.default_now = stamped;
}

// Does not go through set_name_flags, so the caller sets whatever flags the column needs.
FieldDef implicit_column(std::string name, FieldType ty) {
  FieldDef def;
  def.name = std::move(name);
  def.ty = ty;
  return def;
}

}  // namespace

// The word is put in lower case before the lookup, so HNSW and hnsw name the same method; the
// error shows it in lower case as well.
IndexMethod Parser::parse_index_method_lower() {
  const std::string word = text_index::unicode::lower_case(expect_ident());
  if (const auto m = schema::index_method_from_text(word)) return *m;
  throw SqlError::unexpected_token(word, "btree, hash, gin, gist, bm25, spatial, hnsw, or search");
}

// The first member is the UUIDV4 flag, the second the namespace and name of UUIDV5; at most one is
// set. {false, nullopt} means there was no DEFAULT clause, and then nothing has been consumed.
std::pair<bool, std::optional<std::pair<std::string, std::string>>> Parser::parse_field_default() {
  if (!at_kw(Kw::Default)) return {false, std::nullopt};
  skip();
  // The generator names are plain identifiers to the lexer, so they are compared by text, in
  // either case. Any other identifier falls through to the error at the end.
  if (at(TokKind::Ident)) {
    if (ascii_iequals(peek().text, "UUIDV4")) {
      skip();
      expect_lparen();
      expect_rparen();
      return {true, std::nullopt};
    }
    if (ascii_iequals(peek().text, "UUIDV5")) {
      skip();
      expect_lparen();
      std::string ns = expect_str();
      expect_comma();
      std::string name = expect_str();
      expect_rparen();
      return {false, std::make_pair(std::move(ns), std::move(name))};
    }
  }
  // Any other default would be read as no default at all.
  throw SqlError::mistake(written_text(peek()), "UUIDV4() or UUIDV5('namespace', 'name')",
                          "DEFAULT takes UUIDV4() or UUIDV5('namespace', 'name') only, not " + written_text(peek()) +
                              ": set other values in the INSERT");
}

// Starts at TABLE, with CREATE already passed. The columns come out in written order, with the
// missing implied ones put around them: (a TEXT) gives _key, a, _created_unix, _updated_unix.
TableSchema Parser::parse_create_table() {
  expect_kw(Kw::Table, "TABLE");
  TableSchema schema;
  schema.collection = expect_ident();
  expect_lparen();
  bool has_key = false;
  for (;;) {
    FieldDef def;
    def.name = expect_ident();
    def.ty = parse_type();
    // On any other column PRIMARY is left unread, so the statement fails at the closing
    // parenthesis instead of accepting a key nothing would hold.
    if (def.name == "_key" && at_kw(Kw::Primary)) {
      skip();
      expect_kw(Kw::Key, "KEY");
      def.is_primary_key = true;
    }
    set_name_flags(def);
    auto [uuid4, uuid5] = parse_field_default();
    def.default_uuid4 = uuid4;
    def.default_uuid5 = std::move(uuid5);
    // A written _key counts even without PRIMARY KEY. It then keeps just what the statement gave
    // it, and the UUID default of the implied key is not added.
    has_key |= def.name == "_key";
    schema.fields.push_back(std::move(def));
    if (at(TokKind::Comma)) {
      skip();
      continue;
    }
    expect_rparen();
    break;
  }
  // The implied key goes in front of the written columns and makes its own values, so rows can be
  // inserted without naming one.
  if (!has_key) {
    FieldDef key = implicit_column("_key", FieldType::Text);
    key.is_primary_key = true;
    key.default_uuid4 = true;
    schema.fields.insert(schema.fields.begin(), std::move(key));
  }
  // The stamp columns come last unless the statement places them itself (as
  // the text of schema_ddl does); either way the table has each once.
  for (const char* name : {"_created_unix", "_updated_unix"}) {
    // A written stamp column keeps its place and declared type and only gains the flag. The
    // pointer goes into schema.fields, so it must not be kept across the push_back below.
    if (FieldDef* written = schema.find_field(name)) {
      written->default_now = true;
      continue;
    }
    FieldDef stamp = implicit_column(name, FieldType::Integer);
    // Set by hand, because neither stamp name ends in "_at" or "_time" and the naming rule would
    // not flag it.
    stamp.default_now = true;
    schema.fields.push_back(std::move(stamp));
  }
  schema.indexes = IndexHint::make_default();
  return schema;
}

CompiledMutation Parser::parse_create_index() {
  expect_kw(Kw::Index, "INDEX");
  CompiledMutation::CreateIndex out;
  // The index name is optional. ON is a keyword, so it shows that none was given, as in the text
  // schema_statements writes: CREATE INDEX ON t USING …
  if (!at_kw(Kw::On)) out.name = expect_ident();
  expect_kw(Kw::On, "ON");
  out.table = expect_ident();
  expect_kw(Kw::Using, "USING");
  out.method = parse_index_method_lower();
  expect_lparen();
  out.fields.push_back(expect_ident());
  // A list of fields is read for every method; how many a method may take is not decided here.
  while (at(TokKind::Comma)) {
    skip();
    out.fields.push_back(expect_ident());
  }
  expect_rparen();
  if (at_kw(Kw::With)) {
    skip();
    // Tested before the parameters are read, so the message names the method even when the list
    // itself is malformed.
    if (out.method != IndexMethod::Hnsw) {
      throw SqlError::invalid_value("WITH (…) parameters are taken by hnsw indexes only, not by " +
                                    std::string(to_string(out.method)));
    }
    out.hnsw = parse_hnsw_params();
  }
  return CompiledMutation{std::move(out)};
}

HnswParams Parser::parse_hnsw_params() {
  // Bounds: 2m links per node must fit the graph's lists, and a breadth
  // beyond these only costs time.
  struct Param {
    const char* name;
    // A pointer to member lets one loop check and store all the parameters; a new one needs only a
    // row in kParams and its name in the error text.
    uint64_t HnswParams::*member;
    uint64_t low, high;
  };
  static constexpr Param kParams[] = {{"m", &HnswParams::m, 2, 128},
                                      {"ef_construction", &HnswParams::ef_construction, 1, 100000},
                                      {"ef_search", &HnswParams::ef_search, 1, 1000000}};
  // Parameters that are not written keep the defaults of HnswParams: WITH (m = 32) changes m
  // alone.
  HnswParams out;
  std::vector<std::string_view> given;
  expect_lparen();
  for (;;) {
    const std::string name = text_index::unicode::lower_case(expect_ident());
    const Param* param = nullptr;
    for (const Param& p : kParams)
      if (name == p.name) param = &p;
    if (!param) {
      throw SqlError::invalid_value("unknown hnsw parameter '" + name + "' (expected m, ef_construction or ef_search)");
    }
    // Names are already in lower case here, so "m = 8, M = 16" is refused too.
    if (std::find(given.begin(), given.end(), param->name) != given.end()) {
      throw SqlError::invalid_value("hnsw parameter '" + name + "' given twice");
    }
    given.push_back(param->name);
    expect_tok(TokKind::Eq, "=");
    const double v = expect_num();
    // The range test is written as a negation so that NaN fails it as well. The floor test refuses
    // 16.5, and the bounds keep the cast below exact.
    if (!(v >= double(param->low) && v <= double(param->high)) || v != std::floor(v)) {
      throw SqlError::invalid_value("hnsw parameter " + name + " must be a whole number from " +
                                    std::to_string(param->low) + " to " + std::to_string(param->high) + ", got " +
                                    display_number(v));
    }
    out.*(param->member) = static_cast<uint64_t>(v);
    if (!at(TokKind::Comma)) break;
    skip();
  }
  expect_rparen();
  return out;
}

// Reads the change only; whether the table and columns exist is checked by check_alter_table
// against the catalog.
CompiledMutation Parser::parse_alter_table() {
  expect_kw(Kw::Table, "TABLE");
  CompiledMutation::AlterTable out;
  out.table = expect_ident();
  // t stays on the action word while skip moves the parser on, so each branch tests the same
  // token.
  const Tok& t = peek();
  if (t.is_kw(Kw::Add)) {
    skip();
    if (at_kw(Kw::Column)) skip();
    FieldDef def;
    def.name = expect_ident();
    def.ty = parse_type();
    // As in CREATE TABLE: PRIMARY KEY only on _key, and no NOT NULL, since
    // nothing would hold either.
    if (def.name == "_key" && at_kw(Kw::Primary)) {
      skip();
      expect_kw(Kw::Key, "KEY");
      def.is_primary_key = true;
    }
    set_name_flags(def);
    auto [uuid4, uuid5] = parse_field_default();
    def.default_uuid4 = uuid4;
    def.default_uuid5 = std::move(uuid5);
    out.op.op = AlterTableOp::AddColumn{std::move(def)};
  } else if (t.is_kw(Kw::Drop)) {
    skip();
    if (at_kw(Kw::Column)) skip();
    AlterTableOp::DropColumn drop;
    // With if_exists set, check_alter_table lets a column that is not there pass instead of
    // refusing it.
    if (at_kw(Kw::If)) {
      skip();
      expect_kw(Kw::Exists, "EXISTS");
      drop.if_exists = true;
    }
    drop.name = expect_ident();
    out.op.op = std::move(drop);
  } else if (t.is_kw(Kw::Rename)) {
    skip();
    // COLUMN may be left out after ADD, DROP and ALTER but not here, where the next word tells a
    // column rename from RENAME TO, which renames the table.
    if (at_kw(Kw::Column)) {
      skip();
      AlterTableOp::RenameColumn rename;
      rename.old_name = expect_ident();
      expect_kw(Kw::To, "TO");
      rename.new_name = expect_ident();
      out.op.op = std::move(rename);
    } else if (at_kw(Kw::To)) {
      skip();
      out.op.op = AlterTableOp::RenameTable{expect_ident()};
    } else {
      fail_at(peek(), "COLUMN or TO");
    }
  } else if (t.is_kw(Kw::Alter)) {
    skip();
    if (at_kw(Kw::Column)) skip();
    AlterTableOp::AlterColumnType change;
    change.name = expect_ident();
    const std::string word = expect_ident();
    // TYPE is read as an identifier and not as a keyword, hence the comparison by text.
    if (!ascii_iequals(word, "TYPE")) throw SqlError::unexpected_token(word, "TYPE");
    change.ty = parse_type();
    out.op.op = std::move(change);
  } else {
    fail_at(t, "ADD, DROP, RENAME, or ALTER");
  }
  return CompiledMutation{std::move(out)};
}

}  // namespace morvane::sql
