// A cache of parsed statements, made and read by the engine
// (engine/read_cache.h); core only empties it when a change could make a
// kept statement stale. Apart from core_db.h, so that the cache's own
// header names the engine by declaration only.
#pragma once

namespace morvane {

class StatementCache {
 public:
  virtual ~StatementCache() = default;
  virtual void clear() = 0;
};

}  // namespace morvane
