// The store-and-reindex half of an UPDATE of plain values that edited each
// matched node's stored text in place (sql/statements/update_fast_path.cc
// makes and logs the texts), as a function over the engine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace morvane {
class CoreDB;
}

namespace morvane::core {

// Once the new texts are logged: node ids[i], whose stored text was
// before[i], takes the record after[i]; its field-index entries move for the
// `assigned` members (each once, with its last value) and "_updated_unix"
// (now_ms), and the spatial, GiST and text indexes follow.
// `may_hold_geometry`: an assigned value is an object.
void store_edited_texts(CoreDB& db, std::span<const uint64_t> ids, std::span<const std::string_view> before,
                        std::span<const std::string> after,
                        std::span<const std::pair<std::string, const json::Value*>> assigned, int64_t now_ms,
                        bool may_hold_geometry);

}  // namespace morvane::core
