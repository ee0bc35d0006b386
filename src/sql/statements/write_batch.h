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
// After a fatal failure inside the batch: the group is cut from the log
// (CoreDB::cut_log_group) and the deferred index builds run. Never throws.
void abandon_write_batch(CoreDB& db, const WriteBatch& batch) noexcept;

// Runs `body` inside a batch that is closed on every way out: left open, it
// would keep later writes unsynced, inside a group whose end is never
// written, and the text indexes frozen. A statement's entries stand or fall
// together: after an ordinary error the group is ended (a statement checks
// what it could refuse before its first write, so what ran before the error
// is whole), after a fatal one it is cut away. When the body fails, its
// error is the one reported.
template <typename Body>
uint64_t in_write_batch(CoreDB& db, bool full, Body&& body) {
  const WriteBatch batch = open_write_batch(db, full);
  uint64_t n = 0;
  try {
    n = std::forward<Body>(body)();
  } catch (const FatalError&) {
    abandon_write_batch(db, batch);
    throw;
  } catch (...) {
    try {
      close_write_batch(db, batch);
    } catch (const FatalError&) {
      // The log refused the group's end; end_log_group has cut the group
      // away and, if it held changes, made the log refuse later ones.
    } catch (const Error&) {
    }
    throw;
  }
  close_write_batch(db, batch);
  return n;
}

}  // namespace morvane::sql
