// Upkeep of the text indexes (GIN, BM25, GiST): builds, rebuilds after a
// declaration changes, and the node-by-node following of writes and
// removals, as functions over the engine (core/text_indexes.cc,
// core/index_hooks.cc). One index per field name, shared by every table that
// declares the field (GiST: per string-leaf path of any payload). GIN
// indexes persist in "gin.bin"; BM25 and GiST live in memory only.
//
// While the log is replayed at open, the GIN and BM25 builders only mark
// their field dirty; the open builds the marked fields once the replay is
// over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/index_kind.h"

namespace morvane {

class CoreDB;
struct NodeData;

namespace core {

// Names of the fields with a GIN / BM25 index.
std::vector<std::string> gin_fields(const CoreDB& db);
std::vector<std::string> bm25_fields(const CoreDB& db);
bool has_gin_index(const CoreDB& db, std::string_view field);
bool has_bm25_index(const CoreDB& db, std::string_view field);

void build_gin_index(CoreDB& db, std::string_view field);
void build_bm25_index(CoreDB& db, std::string_view field);
// Builds the BM25 index of every field declared by some schema (each once).
void rebuild_declared_bm25_indexes(CoreDB& db);
// Builds the GIN index of every field declared by some schema (each field
// once).
void rebuild_declared_gin_indexes(CoreDB& db);
// After a DROP INDEX or ALTER TABLE: the index goes when no table declares
// the field any more. Otherwise both are rebuilt over every node holding the
// field, as a whole build is (LIKE relies on GIN listing them all; BM25
// scores count them).
void rebuild_gin_for_remaining(CoreDB& db, std::string_view field);
void rebuild_bm25_for_remaining(CoreDB& db, std::string_view field);
// Replaces the GiST registry with one index per string-leaf path.
void rebuild_text_indexes(CoreDB& db);
// After a change to many nodes' `field`: its GIN and BM25 indexes, where it
// has them, are built again (while the log is replayed, marked for a build
// once it is applied).
void rebuild_text_indexes_of(CoreDB& db, const std::string& field);

// GIN upkeep of a node write: the fields whose index must follow it and the
// node's text under each before the write, gathered while the previous
// version is readable (gin_work_before), then applied from the stored new
// version (gin_after_write): the index drops the old text's trigrams and
// takes the new text's, at a cost that follows the node.
using GinWork = std::vector<GinChange>;
GinWork gin_work_before(const CoreDB& db, std::string_view collection, const NodeData* prev);
void gin_after_write(CoreDB& db, uint64_t id, const GinWork& work);
// After the removal of `node` (no longer in the node map): every GIN index
// drops the texts its stored payload held.
void gin_forget_node(CoreDB& db, uint64_t id, const NodeData& node);
// After a node write: every BM25 index takes the text the stored node holds
// under its field, or forgets the node when it holds none (while the log is
// replayed, the index is only marked dirty).
void bm25_follow_node(CoreDB& db, uint64_t id);
// GiST upkeep of one node: its entries under the string paths of the stored
// payload leave (forget) or join (add) the path indexes.
void gist_forget(CoreDB& db, uint64_t id, const NodeData& node);
void gist_add(CoreDB& db, uint64_t id, const NodeData& node);

// GIN candidates of a LIKE/ILIKE pattern on a field, limited to existing
// nodes; none without an index.
std::vector<uint64_t> gin_ilike(const CoreDB& db, std::string_view field, std::string_view pattern,
                                std::optional<size_t> limit = std::nullopt);
// GiST candidates of a LIKE/ILIKE pattern on a field (every indexed text
// whose trigram signature covers the pattern's), at most `limit`; none
// without a GiST index for the field.
std::optional<std::vector<uint64_t>> text_index_candidates_with_limit(const CoreDB& db, std::string_view field,
                                                                      std::string_view pattern,
                                                                      std::optional<size_t> limit = std::nullopt);

}  // namespace core
}  // namespace morvane
