// The plan steps that select nodes through an index of their own: the
// spatial predicates (grid), VECTOR_NEAR (vector store, HNSW graph), SEARCH
// (search index) and BM25 thresholds (BM25 index); and the B-tree field
// indexes seeding a collection scan.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/read_view.h"
#include "query/plan/step.h"

namespace morvane::query {

// True when `step` is one of these steps.
bool is_index_step(const Step& step);

// Applies the step to `list`. With `seed` (no source has filled the list
// yet) an empty list is filled from the step's index, the grid or every
// node; otherwise an empty list is an answer and stays empty. Never fails:
// a missing index, store, vector, geometry or payload drops nodes.
// `grid`: the spatial conditions the grid answers go through it.
void run_index_step(const core::ReadView& db, const Step& step, std::vector<uint64_t>& list, bool seed, bool grid);
// VECTOR_NEAR over the candidates `in` (which may be `list` itself), the
// result into `list`; as run_index_step otherwise. Lets a collection's
// member list be read where it lies: `members_of` names the collection when
// `in` is its whole member list, whose places the collection knows.
// Unseeded (a plan without a source, which no statement compiles to: a
// test's or a sub-plan's), every vector of the field is a candidate and the
// scan is exact; a statement's VECTOR_NEAR meets the HNSW graph through the
// vector road instead (vector_road.h).
void vector_near(const core::ReadView& db, const Step::VectorNear& s, std::span<const uint64_t> in, std::vector<uint64_t>& list,
                 bool seed, std::optional<uint64_t> members_of = std::nullopt);

// A collection scan answered by an index: the position in `rest` (the steps
// after the Collection step) of the first indexed equality, inequality or
// range condition, which seeds the candidates from the index of collection
// `cid`.
std::optional<size_t> btree_seed_step(const core::ReadView& db, uint64_t cid, std::span<const Step> rest);
// The position in `rest` of the range that pairs with the range at `k` (the
// first later bound from the other side on the same field), if any.
std::optional<size_t> btree_seed_partner(std::span<const Step> rest, size_t k);
// The members of collection `cid` that condition `s` (and its partner)
// keeps, read from the field's index; `s` is one btree_seed_step names.
// With `hash_probe`, an `=` on a field with a hash index asks the index's
// table of hashes first.
std::vector<uint64_t> btree_seed_ids(const core::ReadView& db, uint64_t cid, const Step& s, const Step* partner,
                                     bool hash_probe);

// A collection scan answered by the BM25 index: the members of collection
// `cid` the first BM25 threshold keeps, in member order, when only
// conditions on each member alone stand before it.
// `page`: the rows a page needs when the threshold stands first, which
// with `page_walk` the first members that pass may fill.
std::vector<uint64_t> bm25_seed_ids(const core::ReadView& db, uint64_t cid, const Step::Bm25Filter& s,
                                    std::optional<size_t> page, bool page_walk);
// The position in `rest` of the threshold bm25_seed_ids answers.
std::optional<size_t> bm25_seed_step(std::span<const Step> rest);

}  // namespace morvane::query
