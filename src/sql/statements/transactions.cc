// Transactions (BEGIN, COMMIT, ROLLBACK) and write batches.
//
// COMMIT runs the queued statements, and the direct writes made between
// them, as one log group, TxnBegin … TxnEnd, synced once at its end. The
// replay applies a group only once its TxnEnd has been read, so a COMMIT
// interrupted before that leaves nothing. A COMMIT is all or nothing in the
// running engine too: when a statement or call fails, the group is cut from
// the log and every change made since BEGIN is taken back
// (core/commit_undo.h), so the database reads as it did before.
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include "common/errors.h"
#include "common/interrupt.h"
#include "sql/lexer/sql_error.h"
#include "sql/statements/compiled_mutation.h"
#include "sql/statements/data_executor.h"
#include "sql/statements/write_batch.h"
#include "storage/wal/entry.h"

namespace morvane::sql {

namespace {

bool finds_rows(const CompiledMutation& m) {
  return std::holds_alternative<CompiledMutation::Delete>(m.v) || std::holds_alternative<CompiledMutation::Update>(m.v) ||
         std::holds_alternative<CompiledMutation::MatchInsert>(m.v);
}

}  // namespace

WriteBatch open_write_batch(CoreDB& db, bool full) {
  WriteBatch b;
  b.owns_sync = !db.defer_sync;
  b.owns_index = full && !db.defer_index;
  db.defer_sync = true;
  if (full) db.defer_index = true;
  if (b.owns_sync && db.logging()) db.log_group_pending = true;
  return b;
}

void close_write_batch(CoreDB& db, const WriteBatch& b) {
  std::exception_ptr failed;
  if (b.owns_sync) {
    try {
      db.end_log_group();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (b.owns_index) db.flush_deferred_indexes();
  if (failed) std::rethrow_exception(failed);
}

void abandon_write_batch(CoreDB& db, const WriteBatch& b) noexcept {
  if (b.owns_sync) db.cut_log_group();
  if (b.owns_index) db.flush_deferred_indexes();
}

}  // namespace morvane::sql

namespace morvane {

size_t CoreDB::queued_changes() const { return txn_buffer ? txn_buffer->size() + txn_direct.size() : 0; }

}  // namespace morvane

namespace morvane::sql {

uint64_t run_begin(CoreDB& db) {
  if (db.txn_buffer) throw SqlError::transaction_error("BEGIN inside an active transaction (nested BEGIN not supported)");
  db.txn_buffer = std::make_shared<std::vector<CompiledMutation>>();
  db.txn_direct.clear();
  db.txn_queued = {};
  return 0;
}

uint64_t run_rollback(CoreDB& db) {
  if (!db.txn_buffer) throw SqlError::transaction_error("ROLLBACK without an active transaction");
  db.txn_buffer.reset();
  db.txn_direct.clear();
  db.txn_queued = {};
  return 0;
}

uint64_t run_commit(CoreDB& db) {
  if (!db.txn_buffer) throw SqlError::transaction_error("COMMIT without an active transaction");
  std::vector<CompiledMutation> queue = std::move(*db.txn_buffer);
  db.txn_buffer.reset();
  // The queued statements run whole: one stopped after an earlier one wrote
  // would have to be taken back for nothing.
  NoInterrupt uninterruptible;
  DirectWrites direct = std::move(db.txn_direct);
  db.txn_direct.clear();
  db.txn_queued = {};
  // The direct calls run in their place among the statements; they add no
  // rows to the count, which is the statements' as execute reported them.
  DirectWrites::Reader calls(direct);
  const WriteBatch batch = open_write_batch(db, true);
  db.begin_commit_undo();
  // Should taking back fail (memory), the engine cannot be trusted to match
  // its log any more: nothing more is logged until the database is opened
  // again, whose replay leaves the unfinished group out.
  auto take_back = [&db] {
    try {
      db.rollback_commit();
    } catch (...) {
      if (db.wal) db.wal->refuse_appends();
      throw FatalError("morvane: a failed COMMIT could not be taken back; open the database again");
    }
  };
  uint64_t sum = 0;
  try {
    // A COMMIT is logged as a group even when its statements log nothing.
    db.open_pending_log_group();
    for (size_t i = 0; i <= queue.size(); ++i) {
      db.apply_direct_writes(calls, i < queue.size() ? direct.before_statement(i) : direct.size());
      if (i == queue.size()) break;
      // The group defers the rebuilds of the text indexes; a statement
      // that finds its rows through them must see the writes before it.
      if (finds_rows(queue[i])) db.rebuild_dirty_indexes();
      sum += db.execute_mutation(std::move(queue[i]));
    }
  } catch (const FatalError&) {
    // A store failed in the middle of a change, which cannot be taken back
    // exactly: the group is cut from the log, which then refuses changes
    // until the database is opened again (its replay shows none of them).
    db.end_commit_undo();
    abandon_write_batch(db, batch);
    throw;
  } catch (...) {
    take_back();
    throw;
  }
  try {
    close_write_batch(db, batch);
  } catch (...) {
    // The group's end could not be made durable: it is cut from the log,
    // and the changes go with it.
    take_back();
    throw;
  }
  db.end_commit_undo();
  return sum;
}

}  // namespace morvane::sql
