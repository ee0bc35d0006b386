// A cache of parsed statements, made and read by the engine
// (engine/read_cache.h); core only empties it when a change could make a
// kept statement stale. Apart from core_db.h, so that the cache's own
// header names the engine by declaration only.
#pragma once

#include <atomic>
#include <memory>

namespace morvane {

class CoreDB;

class StatementCache {
 public:
  virtual ~StatementCache() = default;
  virtual void clear() = 0;
};

// Where the engine keeps its cache: none until the first reader asks.
// Readers may ask side by side; the slot owns what it holds.
class StatementCacheSlot {
 public:
  StatementCacheSlot() = default;
  ~StatementCacheSlot() { delete cache_.load(std::memory_order_acquire); }
  StatementCacheSlot(const StatementCacheSlot&) = delete;
  StatementCacheSlot& operator=(const StatementCacheSlot&) = delete;

  // The cache `make` builds, on the first call.
  StatementCache& get(std::unique_ptr<StatementCache> (*make)()) const;
  void clear() {
    if (StatementCache* cache = cache_.load(std::memory_order_acquire)) cache->clear();
  }

 private:
  mutable std::atomic<StatementCache*> cache_{nullptr};
};

namespace core {
// The engine's cache of parsed read statements by text and parameters
// (engine/read_cache.h): the cache `make` builds, on the first call.
StatementCache& statement_cache(const CoreDB& db, std::unique_ptr<StatementCache> (*make)());
// Empties it; every statement that changes a schema, an index or a table
// calls it.
void clear_statement_cache(CoreDB& db);
}  // namespace core

}  // namespace morvane
