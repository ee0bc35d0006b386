// The engine's compaction: the automatic policy a database is opened with
// (the CompactionPolicy of core/core_db.h: in memory, reclaims dead records
// once they outweigh the live ones; in a directory, compacts every 64th
// write once the log is over its threshold), the reclaiming of an in-memory
// database, the index files kept beside the compacted state, and the points
// where a test may stop a compaction.
#pragma once

#include <cstdint>
#include <span>

namespace morvane {
class CompactionPolicy;
class CoreDB;
namespace core {
class IndexKind;
}
}  // namespace morvane

namespace morvane::snapshot {

CompactionPolicy* automatic_compaction();

// Drops the payload records of an in-memory database that no node refers
// to any more, then shrink_maps.
void reclaim_memory(CoreDB& db);
// Gives the node table, the member lists, the adjacency and the B-tree
// indexes back the room they no longer use.
void shrink_maps(CoreDB& db);

// Saves the file of every index kind kept in one (core::IndexKind::file_name),
// or of those among `kinds`, in the order of core::index_kinds(). A file that
// cannot be saved, or that has no index to hold, is removed rather than left
// stale. Failures are passed over.
void save_index_files(CoreDB& db);
void save_index_files(CoreDB& db, std::span<const core::IndexKind* const> kinds);
// Removes every index file (and syncs the directory) before a change that
// they would no longer describe; throws IoError.
void remove_index_files(CoreDB& db);

// Where a test may stop a compaction, in the order it passes them.
enum class CompactionPoint : uint8_t {
  kPayloadsWritten = 1,
  kFieldTableWritten,
  kVectorFilesWritten,
  kSnapshotWritten,
  kCommitted,
  kFilesRenamed,
  kOldLogSetAside,
  kLogRotated,
};
// Tests only: `point` is called at each CompactionPoint (none: nullptr).
void set_compaction_crash_point(void (*point)(CompactionPoint));
// Called by the compaction as it passes `point`.
void crash_point(CompactionPoint point);

}  // namespace morvane::snapshot
