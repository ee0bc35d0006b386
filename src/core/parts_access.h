// Core's own helpers that are not CoreDB's methods (the topology loader and
// gatherer, the text-index builders) reach the engine's parts here.
#pragma once

#include "core/core_db.h"

namespace morvane::core {

struct PartsAccess {
  static CoreDB::Parts of(CoreDB& db) { return db.parts(PartsKey()); }
  static CoreDB::ConstParts of(const CoreDB& db) { return db.parts(PartsKey()); }
};

inline CoreDB::Parts parts(CoreDB& db) { return PartsAccess::of(db); }
inline CoreDB::ConstParts parts(const CoreDB& db) { return PartsAccess::of(db); }

}  // namespace morvane::core
