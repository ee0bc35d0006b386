// The engine's cache of parsed statements (core/statement_cache.h).
#include "core/statement_cache.h"

#include "core/parts_access.h"

namespace morvane {

StatementCache& StatementCacheSlot::get(std::unique_ptr<StatementCache> (*make)()) const {
  if (StatementCache* cache = cache_.load(std::memory_order_acquire)) return *cache;
  std::unique_ptr<StatementCache> made = make();
  StatementCache* expected = nullptr;
  // Of two readers making one at once, the first to store it wins.
  if (cache_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

namespace core {

StatementCache& statement_cache(const CoreDB& db, std::unique_ptr<StatementCache> (*make)()) {
  return parts(db).statement_cache.get(make);
}

void clear_statement_cache(CoreDB& db) { parts(db).statement_cache.clear(); }

}  // namespace core

}  // namespace morvane
