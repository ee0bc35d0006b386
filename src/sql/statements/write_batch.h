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
// Closes on every exit; a failure here (the log's sync) is fatal.
void close_write_batch(CoreDB& db, const WriteBatch& batch);

template <typename Body>
uint64_t in_write_batch(CoreDB& db, bool full, Body&& body) {
  const WriteBatch batch = open_write_batch(db, full);
  uint64_t n = 0;
  try {
    n = std::forward<Body>(body)();
  } catch (const FatalError&) {
    throw;  // the log is broken: nothing more is written to it
  } catch (...) {
    close_write_batch(db, batch);
    throw;
  }
  close_write_batch(db, batch);
  return n;
}

}  // namespace morvane::sql
