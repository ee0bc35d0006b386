// Applying logged entries again at open (and in tests, one by one).
#pragma once

#include "storage/wal/log_file.h"

namespace morvane {
class CoreDB;
}

namespace morvane::core {

// Applies one logged entry without logging it; errors are passed over. An
// entry that carries a statement goes to the engine's StatementReplay
// (EngineHooks); without one, throws InternalError, since passing over it
// would lose the change.
void replay(CoreDB& db, storage::wal::WalEntry entry);

}  // namespace morvane::core
