// The engine's automatic compaction (the CompactionPolicy a database is
// opened with, core/core_db.h): in memory, reclaims dead records once they
// outweigh the live ones; in a directory, compacts every 64th write once the
// log is over its threshold.
#pragma once

namespace morvane {
class CompactionPolicy;
}

namespace morvane::snapshot {

CompactionPolicy* automatic_compaction();

}  // namespace morvane::snapshot
