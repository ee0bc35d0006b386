// Core's own helpers that are not CoreDB's methods (the topology loader and
// gatherer, the text-index builders) reach the engine's parts here.
#pragma once

#include "core/core_db.h"

namespace morvane::core {

struct PartsAccess {
  static EngineParts& of(CoreDB& db) { return db.parts(PartsKey()); }
  static const EngineParts& of(const CoreDB& db) { return db.parts(PartsKey()); }
};

inline EngineParts& parts(CoreDB& db) { return PartsAccess::of(db); }
inline const EngineParts& parts(const CoreDB& db) { return PartsAccess::of(db); }

}  // namespace morvane::core
