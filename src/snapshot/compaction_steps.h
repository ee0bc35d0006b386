// The steps of a directory open and of a compaction that work on the
// engine's parts whole (they rewrite records, move every node's location,
// swap the log and the files), written as functions over the engine rather
// than as its methods. CoreDB::open and CoreDB::compact run them in order.
#pragma once

#include <optional>

namespace morvane {
class CoreDB;
}

namespace morvane::snapshot {

struct WalCovered;
struct RewrittenRecords;

// ---- Open ----------------------------------------------------------------
// Rewrites a large snapshot as topology files plus a small snapshot.
void rewrite_large_snapshot(CoreDB& db);
// Opens the "vectors_<field>.bin" files of the directory.
void open_vector_files(CoreDB& db);
// Refuses the open when a loaded node's record runs past the end of
// "payloads.bin"; then cuts the file after the last record referenced.
void check_payload_records(CoreDB& db);
// Refuses the open when no field-table copy was readable but binary records
// exist.
void check_field_table(CoreDB& db);
// Moves vector stores still held in memory into their files.
void move_vector_stores_to_files(CoreDB& db);

// ---- Compaction ------------------------------------------------------------
// A compaction that reached its commit point and was interrupted before it
// finished: the renames, then the log's covered prefix, are completed at open.
bool compaction_was_interrupted(CoreDB& db);
void finish_interrupted_compaction_renames(CoreDB& db);
// Drops the covered prefix from the log (or takes back a log moved aside),
// then removes "wal.old" and the marker. Drops the writer when its file is
// replaced.
void finish_interrupted_compaction_log(CoreDB& db, const WalCovered& covered);
// Finishes that switch (renames, log, marker, a new writer if needed);
// throws IoError, leaving it unfinished, when a step fails.
void finish_unfinished_compaction(CoreDB& db);
// The stages of CoreDB::compact, in order. Refuses to start (throws IoError)
// while the log refuses changes, an earlier compaction cannot be finished or
// a name does not fit the topology files.
void check_compaction_can_start(CoreDB& db);
// Everything under ".tmp" names, synced, up to the commit point; the
// rewritten records are handed out as soon as they exist, so that a failure
// can close their file. Returns the log prefix the new snapshot holds.
WalCovered write_compacted_files(CoreDB& db, std::optional<RewrittenRecords>& rewritten);
WalCovered write_compacted_snapshot(CoreDB& db);
// After the commit point: the node entries take the new locations and the
// engine reads the new payload file.
void adopt_compacted_payloads(CoreDB& db, RewrittenRecords rewritten);
// Renames the new files into place and starts a new log; throws IoError,
// leaving the switch to finish_unfinished_compaction, when a step fails.
void switch_to_compacted_files(CoreDB& db);

}  // namespace morvane::snapshot
