// The statement-level form of a write batch (core/batch_scope.h).
#pragma once

#include <cstdint>
#include <utility>

#include "common/errors.h"
#include "core/batch_scope.h"

namespace morvane::sql {

// Runs `body` inside a batch that is closed on every way out: left open, it
// would keep later writes unsynced, inside a group whose end is never
// written, and the text indexes frozen. A statement's entries stand or fall
// together: after an ordinary error the group is ended (a statement checks
// what it could refuse before its first write, so what ran before the error
// is whole), after a fatal one it is cut away. When the body fails, its
// error is the one reported.
template <typename Body>
uint64_t in_write_batch(CoreDB& db, bool full, Body&& body) {
  BatchScope batch(db, full);
  uint64_t n = 0;
  try {
    n = std::forward<Body>(body)();
  } catch (const FatalError&) {
    batch.abandon();
    throw;
  } catch (...) {
    try {
      batch.close();
    } catch (const FatalError&) {
      // The log refused the group's end; EngineLog::end_group has cut the group
      // away and, if it held changes, made the log refuse later ones.
    } catch (const Error&) {
    }
    throw;
  }
  batch.close();
  return n;
}

}  // namespace morvane::sql
