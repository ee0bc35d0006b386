// The compaction's rewrite of the payload records: every live record once,
// in the order of its old offset, into a new payload file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/populated_allocator.h"
#include "storage/mvbin.h"
#include "storage/payload_store.h"

namespace morvane {
class CoreDB;
struct NodeData;
}  // namespace morvane

namespace morvane::snapshot {

// A node's record in the new file. The node entry itself keeps its old
// location until the compaction has committed.
struct NewLoc {
  NodeData* node;
  uint32_t pos;  // the node's position in the node map's order
  uint64_t offset;
  uint32_t len;
};
using NewLocs = std::vector<NewLoc, PopulatedAllocator<NewLoc>>;

struct RewrittenRecords {
  // Opened on the new file as it was written, so that nothing is left to
  // open once the compaction has committed.
  storage::PayloadStore store;
  NewLocs moved;
};

// Writes every node's record into "payloads.bin.tmp" in `dir` and syncs it.
// Records are re-encoded with `table`, which gains the names they bring.
// Throws IoError when a record's bytes cannot be read at all.
RewrittenRecords rewrite_payload_records(CoreDB& db, storage::mvbin::FieldTable& table, const std::string& dir);

}  // namespace morvane::snapshot
