// Upkeep of the HNSW graphs, as functions over the engine
// (core/hnsw_indexes.cc): one graph per vector field that some table
// declares under `vector`, shared by every collection storing vectors under
// that field name.
#pragma once

#include <cstddef>
#include <string_view>

#include "schema/schema.h"

namespace morvane {

class CoreDB;

namespace core {

// Builds the field's HNSW graph from its vector store (empty for a store
// without vectors) and keeps it with its parameters; throws Error when the
// field has no vector store.
void build_hnsw_index(CoreDB& db, std::string_view field, size_t m, size_t ef_construction);
// Builds the graph of every field some table declares under `vector`, with
// its recorded parameters (16/200 when none); failures passed over.
void rebuild_declared_hnsw_indexes(CoreDB& db);
// Builds the graph of each declared field that has vectors but no graph
// (files written by builds whose replay did not keep graphs).
void build_missing_hnsw_indexes(CoreDB& db);
// After a table stopped declaring `field`: the graph is rebuilt over the
// members of the tables that still declare it (16/200), or removed.
void rebuild_hnsw_for_remaining(CoreDB& db, std::string_view field);
// Whether some table declares an HNSW index on the field.
bool declares_vector_index(const CoreDB& db, std::string_view field);
// The parameters of the field's index: the collection's own declaration,
// else any table's, else those the graph was built with or the defaults.
schema::HnswParams hnsw_params_of(const CoreDB& db, std::string_view field, std::string_view collection = {});

}  // namespace core
}  // namespace morvane
