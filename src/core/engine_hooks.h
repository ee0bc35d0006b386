// The floors above core hand the engine what only they know through the
// hooks below, so that core calls down only: it asks, the floor that handed
// the hook answers. (A cache of parsed statements: core/statement_cache.h.)
#pragma once

#include "storage/wal/entry.h"

namespace morvane {

class CoreDB;

// What every logged write reports to once it is applied: the policy that
// reclaims dead records in memory and compacts a directory database whose
// log has grown (snapshot/compaction.h).
class CompactionPolicy {
 public:
  virtual void after_write(CoreDB& db) = 0;

 protected:
  ~CompactionPolicy() = default;
};

// Applies a logged entry that carries a statement (CreateIndex, DropIndex,
// DropTable, AlterTable, Update): the sql layer knows their meaning
// (sql/ddl/alter_applier.h).
using StatementReplay = void (*)(CoreDB& db, const storage::wal::WalEntry& entry);

// What the caller that makes or opens an engine hands it; the engine keeps
// them for its whole life (engine::hooks() gives the full set). An engine
// without a compaction policy never compacts on its own; a replay that
// meets a statement entry without a statement applier throws
// InternalError, since passing over it would lose the change.
struct EngineHooks {
  StatementReplay replay = nullptr;
  CompactionPolicy* compaction = nullptr;
};

}  // namespace morvane
