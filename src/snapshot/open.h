// The steps of a directory open that are the open's own (the others it
// shares with the compaction: snapshot/compaction_steps.h). CoreDB::open
// runs them in order.
#pragma once

#include <cstdint>
#include <string>

namespace morvane {
class CoreDB;
}

namespace morvane::snapshot {

// Throws IoError, naming `file` and a node, when a loaded node's record
// runs past `size` bytes; otherwise returns where the last record ends.
uint64_t check_records_within(const CoreDB& db, uint64_t size, const std::string& file);
// Secondary indexes after the replay: rebuilt when it changed nodes, else
// taken over from the files of the kinds kept in one (core::IndexKind).
void open_indexes(CoreDB& db, bool nodes_changed);

}  // namespace morvane::snapshot
