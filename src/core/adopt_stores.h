// Installing the stores a database read from an object store reads through
// (engine::remote::open_remote builds them from the store's files).
#pragma once

#include <string_view>

#include "storage/payload_store.h"
#include "storage/vecstore.h"

namespace morvane {

class CoreDB;

namespace core {

// Installs the payload store a remote open reads through.
void adopt_payload_store(CoreDB& db, storage::PayloadStore store);
// Installs the store of a field that has none (a remote open's images).
void adopt_vector_store(CoreDB& db, std::string_view field, storage::vecstore::VectorStore store);

}  // namespace core
}  // namespace morvane
