// Write batches and the open transaction's state.
#include "core/batch_scope.h"

#include <exception>
#include <utility>

#include "core/core_db.h"

namespace morvane {

BatchScope::BatchScope(CoreDB& db, bool full) : db_(db) {
  owns_sync_ = !db.defer_sync;
  owns_index_ = full && !db.defer_index;
  db.defer_sync = true;
  if (full) db.defer_index = true;
  if (owns_sync_ && db.logging()) db.log_group_pending = true;
}

void BatchScope::close() {
  const bool sync = std::exchange(owns_sync_, false);
  const bool index = std::exchange(owns_index_, false);
  std::exception_ptr failed;
  if (sync) {
    try {
      db_.end_log_group();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  if (index) db_.flush_deferred_indexes();
  if (failed) std::rethrow_exception(failed);
}

void BatchScope::abandon() noexcept {
  if (std::exchange(owns_sync_, false)) db_.cut_log_group();
  if (std::exchange(owns_index_, false)) db_.flush_deferred_indexes();
}

void CoreDB::begin_transaction(std::shared_ptr<QueuedStatements> queue) {
  txn_buffer = std::move(queue);
  txn_direct.clear();
  txn_queued = {};
}

CoreDB::EndedTransaction CoreDB::end_transaction() {
  EndedTransaction ended{std::move(txn_buffer), std::move(txn_direct)};
  txn_buffer.reset();
  txn_direct.clear();
  txn_queued = {};
  return ended;
}

size_t CoreDB::queued_changes() const { return txn_buffer ? txn_direct.statements() + txn_direct.size() : 0; }

}  // namespace morvane
