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
#include "core/core_db.h"
#include "core/transaction_steps.h"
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

uint64_t run_begin(CoreDB& db) {
  if (db.transaction().open()) throw SqlError::transaction_error("BEGIN inside an active transaction (nested BEGIN not supported)");
  db.transaction().begin(std::make_shared<std::vector<CompiledMutation>>());
  return 0;
}

uint64_t run_rollback(CoreDB& db) {
  if (!db.transaction().open()) throw SqlError::transaction_error("ROLLBACK without an active transaction");
  db.transaction().end();
  return 0;
}

uint64_t run_commit(CoreDB& db) {
  if (!db.transaction().open()) throw SqlError::transaction_error("COMMIT without an active transaction");
  TransactionState::Ended ended = db.transaction().end();
  std::vector<CompiledMutation> queue = std::move(*ended.statements);
  // The queued statements run whole: one stopped after an earlier one wrote
  // would have to be taken back for nothing.
  NoInterrupt uninterruptible;
  DirectWrites direct = std::move(ended.direct);
  // The direct calls run in their place among the statements; they add no
  // rows to the count, which is the statements' as execute reported them.
  DirectWrites::Reader calls(direct);
  BatchScope batch(db, true);
  core::begin_commit_undo(db);
  // Should taking back fail (memory), the engine cannot be trusted to match
  // its log any more: nothing more is logged until the database is opened
  // again, whose replay leaves the unfinished group out.
  auto take_back = [&db, &batch] {
    // Taking back clears the batch's flags and cuts its log group.
    batch.release();
    try {
      core::rollback_commit(db);
    } catch (...) {
      db.log().refuse_appends();
      throw FatalError("morvane: a failed COMMIT could not be taken back; open the database again");
    }
  };
  uint64_t sum = 0;
  try {
    // A COMMIT is logged as a group even when its statements log nothing.
    db.log().open_pending_group();
    for (size_t i = 0; i <= queue.size(); ++i) {
      apply_direct_writes(db, calls, i < queue.size() ? direct.before_statement(i) : direct.size());
      if (i == queue.size()) break;
      // The group defers the rebuilds of the text indexes; a statement
      // that finds its rows through them must see the writes before it.
      if (finds_rows(queue[i])) db.rebuild_dirty_indexes();
      sum += execute_mutation(db, std::move(queue[i]));
    }
  } catch (const FatalError&) {
    // A store failed in the middle of a change, which cannot be taken back
    // exactly: the group is cut from the log, which then refuses changes
    // until the database is opened again (its replay shows none of them).
    core::end_commit_undo(db);
    batch.abandon();
    throw;
  } catch (...) {
    take_back();
    throw;
  }
  try {
    batch.close();
  } catch (...) {
    // The group's end could not be made durable: it is cut from the log,
    // and the changes go with it.
    take_back();
    throw;
  }
  core::end_commit_undo(db);
  return sum;
}

}  // namespace morvane::sql
