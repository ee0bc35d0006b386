// Write batches: a statement that writes many log entries syncs the log once
// at its end and, in a full batch, rebuilds each touched text index once.
//
// Batches nest inside COMMIT (and nothing else): the outermost owner of a
// flag is the one that clears it, syncs and rebuilds, so an inner statement
// never syncs or compacts in the middle of the transaction's group. The
// outermost batch of a statement outside a transaction also brackets its
// entries as one log group, so a crash leaves all of them or none.
#pragma once

namespace morvane {

class CoreDB;

class BatchScope {
 public:
  // full: defer text-index upkeep as well as syncing.
  BatchScope(CoreDB& db, bool full);
  // A batch left neither closed nor abandoned (an exception passed through
  // it) is abandoned, so no flag outlives it.
  ~BatchScope() { abandon(); }
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;

  // Ends the log group and syncs (EngineLog::end_group), then runs the
  // deferred index builds; every step runs even when an earlier one fails,
  // and the first failure (fatal for the log's write or sync) is rethrown.
  void close();
  // After a fatal failure inside the batch: the group is cut from the log
  // (EngineLog::cut_group) and the deferred index builds run.
  void abandon() noexcept;
  // The flags it owns were cleared by another road (a failed COMMIT taken
  // back): nothing is left to do.
  void release() noexcept { owns_sync_ = owns_index_ = false; }

 private:
  CoreDB& db_;
  bool owns_sync_ = false;
  bool owns_index_ = false;
};

// Whether a batch or transaction holds batch state (deferred sync or index
// upkeep, a log group).
bool in_batch(const CoreDB& db);

}  // namespace morvane
