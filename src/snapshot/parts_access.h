// The one door through which snapshot/ reaches the engine's parts: a
// compaction, an open and a snapshot load work on them whole.
#pragma once

#include "core/core_db.h"

namespace morvane::snapshot {

struct PartsAccess {
  static EngineParts& of(CoreDB& db) { return db.parts(PartsKey()); }
  static const EngineParts& of(const CoreDB& db) { return db.parts(PartsKey()); }
};

}  // namespace morvane::snapshot
