// The C++ tests look at the engine's parts through the key snapshot/ holds
// (CoreDB::parts); no other code may name TestParts.
#pragma once

#include "core/core_db.h"

namespace morvane {

struct TestParts {
  static CoreDB::Parts of(CoreDB& db) { return db.parts(PartsKey()); }
  static CoreDB::ConstParts of(const CoreDB& db) { return db.parts(PartsKey()); }
};

inline CoreDB::Parts parts_of(CoreDB& db) { return TestParts::of(db); }
inline CoreDB::ConstParts parts_of(const CoreDB& db) { return TestParts::of(db); }

}  // namespace morvane
