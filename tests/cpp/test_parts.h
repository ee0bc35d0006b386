// The C++ tests look at the engine's parts through the key snapshot/ holds
// (CoreDB::parts); no other code may name TestParts.
#pragma once

#include "core/core_db.h"

namespace morvane {

struct TestParts {
  static EngineParts& of(CoreDB& db) { return db.parts(PartsKey()); }
  static const EngineParts& of(const CoreDB& db) { return db.parts(PartsKey()); }
};

inline EngineParts& parts_of(CoreDB& db) { return TestParts::of(db); }
inline const EngineParts& parts_of(const CoreDB& db) { return TestParts::of(db); }

}  // namespace morvane
