// sql::execute_mutation: runs one parsed statement (the data and
// transaction statements in data_executor.cc and transactions.cc). The schema statements
// write their log entry before they change anything (DROP INDEX only when
// there is an index to drop), so a replay of the log repeats exactly what
// was applied and a failed append leaves everything as it was; COMPACT and
// the SET statements write no entry.
#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>

#include "common/errors.h"
#include "common/seahash.h"
#include "core/core_db.h"
#include "core/read_view.h"
#include "core/transaction_steps.h"
#include "sql/ddl/alter_applier.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/compiled_mutation.h"
#include "sql/statements/data_executor.h"
#include "storage/wal/entry.h"

namespace morvane {

namespace {

using sql::CompiledMutation;
using schema::IndexMethod;

// Whether declaring `fields` under `method` on `table` would change its
// schema (creating it included).
bool declaration_changes(const CoreDB& db, std::string_view table, IndexMethod method,
                         const std::vector<std::string>& fields) {
  const schema::TableSchema* declared = db.table_schema(table);
  if (!declared) return true;
  schema::IndexHint hint = declared->indexes;
  const schema::IndexHint before = hint;
  hint.declare(method, fields);
  return !(hint == before);
}

// A collection keeps one search index: a second field list would replace
// the first at its next rebuild. Declaring the same list again is a rebuild.
void refuse_second_search_index(const CoreDB& db, std::string_view table, IndexMethod method,
                                const std::vector<std::string>& fields) {
  if (method != IndexMethod::Search) return;
  const schema::TableSchema* schema = db.table_schema(table);
  if (!schema || schema->indexes.search.empty()) return;
  const auto& lists = schema->indexes.search;
  if (std::find(lists.begin(), lists.end(), fields) != lists.end()) return;
  const std::vector<std::string>& declared = lists.front();
  std::string names;
  for (const std::string& f : declared) names += (names.empty() ? "" : ", ") + f;
  throw sql::SqlError::invalid_value("table '" + std::string(table) + "' already has a search index on (" + names +
                                     "); drop it first with DROP INDEX ON " + std::string(table) + " USING search (" +
                                     (declared.empty() ? std::string() : declared.front()) + ")");
}

void refuse_missing_table(const CoreDB& db, const CompiledMutation::DropTable& m) {
  if (m.if_exists || db.table_schema(m.table)) return;
  const std::vector<uint64_t>* members = db.collection_members(seahash(m.table));
  if (!members || members->empty()) throw sql::SqlError::invalid_value("table '" + m.table + "' does not exist");
}

bool declares_index(const CoreDB& db, const CompiledMutation::DropIndex& m) {
  const schema::TableSchema* schema = db.table_schema(m.table);
  return schema && schema->indexes.declares(m.method, m.field);
}

void refuse_missing_index(const CoreDB& db, const CompiledMutation::DropIndex& m) {
  if (!m.if_exists && !declares_index(db, m)) {
    throw sql::SqlError::invalid_value("index on '" + m.field + "' does not exist for table '" + m.table + "'");
  }
}

// What a statement joining a transaction's queue is refused for now: what it
// would be refused for at COMMIT whatever the queue before it does (see
// TransactionState::QueuedChanges). Then notes what it may change in its turn.
void check_and_note_queued(CoreDB& db, const CompiledMutation& m) {
  TransactionState::QueuedChanges& q = db.transaction().changes();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, CompiledMutation::DropTable>) {
          if (!q.may_make(s.table)) refuse_missing_table(db, s);
        } else if constexpr (std::is_same_v<T, CompiledMutation::DropIndex>) {
          if (!q.schemas) refuse_missing_index(db, s);
        } else if constexpr (std::is_same_v<T, CompiledMutation::CreateIndex> ||
                             std::is_same_v<T, CompiledMutation::Reindex>) {
          if (!q.schemas) refuse_second_search_index(db, s.table, s.method, s.fields);
        } else if constexpr (std::is_same_v<T, CompiledMutation::AlterTable>) {
          const auto* rename = std::get_if<schema::AlterTableOp::RenameTable>(&s.op.op);
          if (!q.schemas) sql::check_alter_table(db, s.table, s.op, !rename || !q.may_make(rename->new_name));
        }
      },
      m.v);
  sql::check_queued_data(db, m, !q.schemas, !q.vectors);
  // What it may change for the statements queued after it.
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (requires { s.table; }) {
          // Every schema statement.
          q.schemas = q.vectors = true;
          q.tables.insert(s.table);
          if constexpr (std::is_same_v<T, CompiledMutation::AlterTable>) {
            if (const auto* r = std::get_if<schema::AlterTableOp::RenameTable>(&s.op.op)) q.tables.insert(r->new_name);
          }
        } else if constexpr (requires { s.collection; }) {
          q.tables.insert(s.collection);
          q.vectors = q.vectors || sql::replaces_vectors(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::Delete>) {
          q.vectors = q.vectors || db.has_vector_stores();
        } else if constexpr (std::is_same_v<T, CompiledMutation::Update>) {
          // A row keeps its vectors unless the UPDATE sets a field that
          // holds some, or moves the row to another table.
          for (const auto& [field, value] : s.assignments) {
            const bool moves = field == "_collection";
            q.any_table = q.any_table || moves;
            q.vectors = q.vectors || moves || db.has_vector_store(field.substr(0, field.find('.')));
          }
        }
      },
      m.v);
}

// Read only inside a discarded branch, which some compilers count as unused.
template <typename>
[[maybe_unused]] constexpr bool kNotHandled = false;

// What runs at once while a transaction is open; everything else waits in
// its queue for COMMIT.
bool runs_inside_transaction(const CompiledMutation& m) {
  return std::holds_alternative<CompiledMutation::Begin>(m.v) ||
         std::holds_alternative<CompiledMutation::Commit>(m.v) ||
         std::holds_alternative<CompiledMutation::Rollback>(m.v) ||
         std::holds_alternative<CompiledMutation::Compact>(m.v) ||
         std::holds_alternative<CompiledMutation::SetWalFormat>(m.v) ||
         std::holds_alternative<CompiledMutation::SetWalMode>(m.v) ||
         std::holds_alternative<CompiledMutation::SetWalSync>(m.v);
}

}  // namespace

uint64_t sql::execute_mutation(CoreDB& db, CompiledMutation mutation) {
  namespace wal_entry = storage::wal;
  // COMPACT has nothing to rewrite in a remote database; every other
  // statement would change it (SET and BEGIN included: nothing could follow).
  if (!std::holds_alternative<CompiledMutation::Compact>(mutation.v)) db.refuse_remote_write();
  // Cached read parses never depend on the schema, but a statement that
  // changes one drops them all, so no later planner can be handed a stale one.
  if (!std::holds_alternative<CompiledMutation::InsertOne>(mutation.v) &&
      !std::holds_alternative<CompiledMutation::InsertMany>(mutation.v) &&
      !std::holds_alternative<CompiledMutation::Delete>(mutation.v) &&
      !std::holds_alternative<CompiledMutation::Update>(mutation.v) &&
      !std::holds_alternative<CompiledMutation::InsertEdges>(mutation.v) &&
      !std::holds_alternative<CompiledMutation::DeleteEdges>(mutation.v) &&
      !std::holds_alternative<CompiledMutation::MatchInsert>(mutation.v))
    core::clear_statement_cache(db);
  if (db.transaction().open() && !runs_inside_transaction(mutation)) {
    check_and_note_queued(db, mutation);
    db.transaction().queue_for_statement().push_back(std::move(mutation));
    return 0;
  }
  // A COMMIT that fails rebuilds the search indexes of the tables its
  // schema statements changed.
  std::visit(
      [&db](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (requires { m.table; }) core::note_table(db, m.table);
        if constexpr (std::is_same_v<T, CompiledMutation::AlterTable>) {
          if (const auto* r = std::get_if<schema::AlterTableOp::RenameTable>(&m.op.op)) core::note_table(db, r->new_name);
        }
      },
      mutation.v);
  // A statement that finds its rows may find them through a search index.
  if (std::holds_alternative<CompiledMutation::Delete>(mutation.v) ||
      std::holds_alternative<CompiledMutation::Update>(mutation.v) ||
      std::holds_alternative<CompiledMutation::MatchInsert>(mutation.v))
    db.settle_search_indexes();
  return std::visit(
      [&db](auto& m) -> uint64_t {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CompiledMutation::InsertOne>) {
          return sql::run_insert_one(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::InsertMany>) {
          return sql::run_insert_many(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::Delete>) {
          return sql::run_delete(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::Update>) {
          return sql::run_update(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::InsertEdges>) {
          return sql::run_insert_edges(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::DeleteEdges>) {
          return sql::run_delete_edges(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::MatchInsert>) {
          return sql::run_match_insert(db, m);
        } else if constexpr (std::is_same_v<T, CompiledMutation::CreateTable>) {
          db.create_table(std::move(m.schema));
          return 1;
        } else if constexpr (std::is_same_v<T, CompiledMutation::CreateIndex>) {
          refuse_second_search_index(db, m.table, m.method, m.fields);
          std::string options;
          if (m.hnsw) m.hnsw->serialize(options);
          db.log().write(wal_entry::CreateIndex{m.table, std::string(schema::to_string(m.method)), m.fields, options});
          db.apply_index(m.table, m.method, m.fields, m.hnsw);
          return 1;
        } else if constexpr (std::is_same_v<T, CompiledMutation::Reindex>) {
          // A pure rebuild needs no entry, but one that declares something
          // new must be replayed or the declaration is lost at the next open.
          // So must a rebuilt HNSW graph: the replay builds it at this point
          // of the log, so that the writes after it change the graph they
          // changed here.
          refuse_second_search_index(db, m.table, m.method, m.fields);
          if (m.method == IndexMethod::Hnsw || declaration_changes(db, m.table, m.method, m.fields)) {
            db.log().write(wal_entry::CreateIndex{m.table, std::string(schema::to_string(m.method)), m.fields});
          }
          db.apply_index(m.table, m.method, m.fields);
          return 1;
        } else if constexpr (std::is_same_v<T, CompiledMutation::DropTable>) {
          refuse_missing_table(db, m);
          const std::vector<uint64_t>* members = db.collection_members(seahash(m.table));
          if (!db.table_schema(m.table) && (!members || members->empty())) return 0;  // IF EXISTS
          db.log().write(wal_entry::DropTable{m.table});
          return db.drop_table_raw(m.table);
        } else if constexpr (std::is_same_v<T, CompiledMutation::DropIndex>) {
          refuse_missing_index(db, m);
          if (!declares_index(db, m)) return 0;  // IF EXISTS
          db.log().write(wal_entry::DropIndex{m.table, std::string(schema::to_string(m.method)), m.field});
          db.drop_index_raw(m.table, m.method, m.field);
          return 1;
        } else if constexpr (std::is_same_v<T, CompiledMutation::AlterTable>) {
          // Logged before its checks: the replay meets the same refusal.
          db.log().write(wal_entry::AlterTable{m.table, m.op.to_json()});
          return db.log().apply_logged([&] { return sql::alter_table(db, m.table, std::move(m.op)); });
        } else if constexpr (std::is_same_v<T, CompiledMutation::Compact>) {
          try {
            db.compact();
          } catch (const Error& e) {
            throw sql::SqlError::transaction_error(std::string("COMPACT failed: ") + e.what());
          }
          return 0;
        } else if constexpr (std::is_same_v<T, CompiledMutation::SetWalFormat>) {
          db.log().set_binary(m.binary);
          try {
            db.compact();
          } catch (const Error& e) {
            throw sql::SqlError::transaction_error(std::string("SET WAL_FORMAT failed: ") + e.what());
          }
          return 0;
        } else if constexpr (std::is_same_v<T, CompiledMutation::SetWalMode>) {
          db.log().set_logical(m.logical);
          return 0;
        } else if constexpr (std::is_same_v<T, CompiledMutation::SetWalSync>) {
          db.log().set_sync_mode(m.mode);
          return 0;
        } else if constexpr (std::is_same_v<T, CompiledMutation::Begin>) {
          return sql::run_begin(db);
        } else if constexpr (std::is_same_v<T, CompiledMutation::Commit>) {
          return sql::run_commit(db);
        } else if constexpr (std::is_same_v<T, CompiledMutation::Rollback>) {
          return sql::run_rollback(db);
        } else {
          static_assert(kNotHandled<T>);
        }
      },
      mutation.v);
}

}  // namespace morvane
