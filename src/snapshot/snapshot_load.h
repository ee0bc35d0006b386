// Building a snapshot of the engine's state and applying a read one.
#pragma once

#include "snapshot/snapshot.h"

namespace morvane {
class CoreDB;
}

namespace morvane::snapshot {

Snapshot build_snapshot(const CoreDB& db);
// Applies a read snapshot; the node and edge lists only when `full`.
void load_snapshot_parts(CoreDB& db, Snapshot&& s, bool full);
// Builds the declared indexes whose saved state is not current, once the
// nodes of the compacted state are loaded.
void build_stale_declared_indexes(CoreDB& db);

}  // namespace morvane::snapshot
