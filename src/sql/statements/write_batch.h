// Write batches: a statement that writes many log entries syncs the log once
// at its end and, in a full batch, rebuilds each touched text index once.
//
// Batches nest inside COMMIT (and nothing else): the outermost owner of a
// flag is the one that clears it, syncs and rebuilds, so an inner statement
// never syncs or compacts in the middle of the transaction's group. The
// outermost batch of a statement outside a transaction also brackets its
// entries as one log group, so a crash leaves all of them or none.
#pragma once

#include <cstdint>
#include <utility>

#include "core/core_db.h"

namespace morvane::sql {

struct WriteBatch {
  bool owns_sync = false;
  bool owns_index = false;
};

// full: defer text-index upkeep as well as syncing.
WriteBatch open_write_batch(CoreDB& db, bool full);
// Ends the log group and syncs (CoreDB::end_log_group), then runs the
// deferred index builds; every step runs even when an earlier one fails,
// and the first failure (fatal for the log's write or sync) is rethrown.
void close_write_batch(CoreDB& db, const WriteBatch& batch);

// Runs `body` inside a batch that is closed on every way out, a fatal log
// failure included: left open, it would keep later writes unsynced, inside a
// group whose end is never written, and the text indexes frozen. When the
// body fails, its error is the one reported.
template <typename Body>
uint64_t in_write_batch(CoreDB& db, bool full, Body&& body) {
  const WriteBatch batch = open_write_batch(db, full);
  uint64_t n = 0;
  try {
    n = std::forward<Body>(body)();
  } catch (...) {
    try {
      close_write_batch(db, batch);
    } catch (const FatalError&) {
      // The log refused the group's end too; end_log_group has cut the
      // group away or made the log refuse later changes.
    } catch (const Error&) {
    }
    throw;
  }
  close_write_batch(db, batch);
  return n;
}

}  // namespace morvane::sql
