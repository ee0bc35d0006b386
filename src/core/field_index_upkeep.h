// Upkeep of the member lists and the B-tree field indexes, as functions over
// the engine (core/id_lists.cc, core/field_index.cc): the noted removals
// made, whole builds, and the build versions recorded in the declaring
// table schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/field_key.h"

namespace morvane {

class CoreDB;
struct BtreeId;
struct NodeData;

namespace core {

// Makes the noted removals of collection cid's member list / of one B-tree
// key list, each list noted first for a COMMIT.
void settle_members(const CoreDB& db, uint64_t cid);
void settle_index(const CoreDB& db, const BtreeId& bid);
// Makes every noted removal. Code that reads lists.members or
// btree_indexes other than through collection_members and field_index, or
// replaces or drops a whole list or index, calls it first.
void settle_id_lists(const CoreDB& db);

// Builds the B-tree index of (collection, field) over the collection's
// members, replacing the one kept before.
void build_field_index(CoreDB& db, std::string_view collection, std::string_view field);
// The key a whole build files the node under in an index of `field`:
// its stored record's top-level member (Missing when the record lacks it
// or cannot be read); none for a value no index keys.
std::optional<FieldKey> stored_field_key(const CoreDB& db, const NodeData& node, std::string_view field);
// Records the build version of the index `method` ("gin", "bm25" or
// "btree") on `field` in every table that declares it.
void record_index_version(CoreDB& db, std::string_view method, std::string_view field, uint32_t version);

}  // namespace core
}  // namespace morvane
