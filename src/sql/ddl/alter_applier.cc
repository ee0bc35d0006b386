// ALTER TABLE: every check comes before the first change, so a refused
// change leaves the engine as it was; core applies what passes
// (CoreDB::apply_alter_table).
//
// Also the log replay's applier of the entries that carry a statement.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_record.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/read_view.h"
#include "schema/alter_table.h"
#include "sql/ddl/alter_applier.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/data_executor.h"
#include "storage/wal/log_file.h"

namespace morvane::sql {

namespace {

[[noreturn]] void refuse(std::string text) { throw SqlError::invalid_value(std::move(text)); }

[[noreturn]] void no_table(std::string_view table) { refuse("table '" + std::string(table) + "' does not exist"); }
[[noreturn]] void column_exists(std::string_view column, std::string_view table) {
  refuse("column '" + std::string(column) + "' already exists in '" + std::string(table) + "'");
}
[[noreturn]] void no_column(std::string_view column, std::string_view table) {
  refuse("column '" + std::string(column) + "' does not exist in '" + std::string(table) + "'");
}

}  // namespace

void check_alter_table(const core::ReadView& db, std::string_view collection, const schema::AlterTableOp& op,
                       bool members) {
  using Op = schema::AlterTableOp;
  const std::string table(collection);
  if (const auto* rename = std::get_if<Op::RenameTable>(&op.op)) {
    const std::string& to = rename->new_name;
    // A name whose collection still has nodes is taken as much as a declared
    // one: moving this table's member list over it would lose those nodes.
    const std::vector<uint64_t>* taken = members ? db.collection_members(seahash(to)) : nullptr;
    if (db.table_schema(to) || (taken && !taken->empty())) refuse("table '" + to + "' already exists");
    if (!db.table_schema(table)) no_table(table);
    return;
  }
  const schema::TableSchema* found = db.table_schema(table);
  if (!found) no_table(table);
  const schema::TableSchema& schema = *found;
  if (const auto* add = std::get_if<Op::AddColumn>(&op.op)) {
    if (schema.find_field(add->def.name)) column_exists(add->def.name, table);
  } else if (const auto* ty = std::get_if<Op::AlterColumnType>(&op.op)) {
    if (!schema.find_field(ty->name)) no_column(ty->name, table);
  } else if (const auto* drop = std::get_if<Op::DropColumn>(&op.op)) {
    if (!drop->if_exists && !schema.find_field(drop->name)) no_column(drop->name, table);
  } else {
    const auto& rename = std::get<Op::RenameColumn>(op.op);
    if (!schema.find_field(rename.old_name)) no_column(rename.old_name, table);
    if (schema.find_field(rename.new_name)) column_exists(rename.new_name, table);
  }
}

uint64_t alter_table(CoreDB& db, std::string_view table, schema::AlterTableOp op) {
  check_alter_table(db, table, op);
  return db.apply_alter_table(table, std::move(op));
}

}  // namespace morvane::sql

namespace morvane::sql {

void replay_statement_entry(CoreDB& db, const storage::wal::WalEntry& entry) {
  using namespace storage::wal;
  if (const auto* e = std::get_if<CreateIndex>(&entry)) {
    auto method = schema::index_method_from_text(e->method);
    if (!method) return;
    std::optional<schema::HnswParams> hnsw;
    if (*method == schema::IndexMethod::Hnsw && !e->options.empty()) {
      try {
        hnsw = schema::HnswParams::deserialize(json::RawDocument::parse(e->options).root());
      } catch (const JsonError&) {
        // Options that do not read leave the field's parameters as they were.
      }
    }
    db.apply_index(e->collection, *method, e->fields, hnsw);
  } else if (const auto* e = std::get_if<DropTable>(&entry)) {
    db.drop_table_raw(e->collection);
  } else if (const auto* e = std::get_if<DropIndex>(&entry)) {
    if (auto method = schema::index_method_from_text(e->method)) db.drop_index_raw(e->collection, *method, e->field);
  } else if (const auto* e = std::get_if<AlterTable>(&entry)) {
    sql::alter_table(db, e->collection, schema::AlterTableOp::from_json(e->op_json));
  } else if (const auto* e = std::get_if<Update>(&entry)) {
    sql::replay_update(db, *e);
  }
}

}  // namespace morvane::sql
