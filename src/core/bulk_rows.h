// What the batch writes of the engine take (CoreDB::put_text_bulk,
// CoreDB::put_value_bulk), and how a node write treats the time fields of
// its payload.
#pragma once

#include <cstdint>
#include <string>

#include "common/json.h"

namespace morvane {

// One row of a batch write.
struct BulkRow {
  std::string slug;
  json::Value value;
};
// The same, as the compact JSON text the writer makes of the row (keys
// unique and sorted, no white space).
struct BulkText {
  std::string slug;
  std::string text;
};

// How put_raw_inner treats the time fields already present in a payload.
enum class StampMode : uint8_t {
  // A new write: "_updated_unix" is set to now; "_created_unix" is kept when
  // the payload has one, else carried over from the previous version or now.
  kStamp,
  // Replay of a logged text that was stamped before it was logged: time
  // fields present in the text are kept, missing ones are stamped as above,
  // so a log written before stamping moved ahead of logging still replays.
  kKeepLogged,
};

}  // namespace morvane
