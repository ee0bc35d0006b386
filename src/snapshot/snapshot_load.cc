// Loading the compacted state of a directory.
#include "common/errors.h"
#include "core/core_db.h"

namespace morvane {

void CoreDB::load_snapshot_parts(json::Value, bool) {
  // Nothing in this build writes "snapshot.json"; one written by a build with
  // compaction is refused rather than opened without its contents.
  throw IoError("this build cannot load a compacted database (snapshot.json)");
}

void CoreDB::rewrite_large_snapshot() {}

}  // namespace morvane
