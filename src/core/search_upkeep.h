// Upkeep of the search indexes, as functions over the engine
// (core/search_indexes.cc): one index per collection whose table declares
// one, following the nodes written since the last read at that read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

class CoreDB;

namespace core {

// Builds collection c's search index over `fields` from its members, in
// member order; nothing when c never had a member.
void build_search_index(CoreDB& db, std::string_view collection, const std::vector<std::string>& fields);
// From the collection's declared search lists (the last list wins).
void rebuild_search_for_collection(CoreDB& db, std::string_view collection);
// After a change to a collection that a single node's write does not
// describe (a schema change rewriting its payloads): its search index is
// marked to be rebuilt whole by the next read, when its table declares one.
void touch_search_index(CoreDB& db, std::string_view collection);
// After a write or removal of node `id` that was or is now a member of
// `collection` (called for each): the node is noted when the collection
// declares a search index. The next read (CoreDB::settle_search_indexes)
// moves each noted node out of the index that holds it and into the index
// of its collection, at a cost that follows the nodes, not the collections;
// many notes beside an index's size rebuild it whole instead.
void note_search_write(CoreDB& db, uint64_t id, std::string_view collection);
// Folds the changes each search index follows into its term map, with its
// documents in member order: the index is then the one a build gives.
void fold_search_indexes(CoreDB& db);
// Builds the search index of every collection whose table declares one.
void rebuild_declared_search_indexes(CoreDB& db);
// After a load: builds each declared collection the file held no current
// index for; true when that built something.
bool build_missing_search_indexes(CoreDB& db);

}  // namespace core
}  // namespace morvane
