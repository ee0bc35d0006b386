// Write batches.
#include "core/batch_scope.h"

#include <exception>
#include <utility>

#include "core/core_db.h"
#include "core/parts_access.h"

namespace morvane {

bool in_batch(const CoreDB& db) {
  const EngineParts& p = core::parts(db);
  return p.wal.sync_deferred() || p.defer_index || p.wal.group_pending() || p.wal.group_open();
}

BatchScope::BatchScope(CoreDB& db, bool full) : db_(db) {
  owns_sync_ = db.log().defer_sync_for_batch();
  // Read before the next line sets the flag; otherwise an inner batch would take itself for the
  // owner and clear what an outer one still needs.
  owns_index_ = full && !db.defer_index;
  if (full) db.defer_index = true;
}

void BatchScope::close() {
  // Ownership is given up before any work, so the destructor's abandon() finds nothing to do, even
  // when close() throws.
  const bool sync = std::exchange(owns_sync_, false);
  const bool index = std::exchange(owns_index_, false);
  std::exception_ptr failed;
  if (sync) {
    try {
      db_.log().end_group();
    } catch (...) {
      failed = std::current_exception();
    }
  }
  // Runs with a log failure still held, so the deferred builds aren't lost.
  if (index) db_.flush_deferred_indexes();
  if (failed) std::rethrow_exception(failed);
}

void BatchScope::abandon() noexcept {
  if (std::exchange(owns_sync_, false)) db_.log().cut_group();
  if (std::exchange(owns_index_, false)) db_.flush_deferred_indexes();
}

}  // namespace morvane
