// The road of a plain SELECT's plan, chosen before any step runs: how each
// source makes its candidate list, which later steps that source already
// answers, how every other step runs (through an index or by itself), and
// how the rows are made. The interpreter runs what the choice says and
// EXPLAIN prints it, so the two never work the choice out apart.
//
// The choice reads catalog facts (indexes, member counts, graphs) that
// change without any statement that clears the read cache, so it is made
// on every run and is never cached; it allocates nothing for a short plan
// with no index road (a key lookup).
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/read_view.h"
#include "query/plan/roads.h"
#include "query/plan/step.h"
#include "query/select/aggregate.h"
#include "query/select/step_handlers.h"
#include "query/select/vector_road.h"

namespace morvane::query {

namespace plain_road {

// How a source step makes its candidate list.
// The general road: a collection's members, every node, the slug's node.
struct Members {};
// `_key = '…'` compiled as the slug's node and its collection's filter:
// the slug's node, and the members that hold keys of their own (those that
// may hold the key, when step `key_at`, a filter on the candidates, asks
// for a `_key`).
struct KeyLookup {
  uint64_t collection = 0;
  std::optional<size_t> key_at;
};
// The same plan when some member of the collection lives under a slug
// outside it (or the lookup is off): the collection's members, which the
// filters after the step then test.
struct KeyMembers {
  uint64_t collection = 0;
};
// ORDER BY an indexed field: the index walked in order (see OrderedRoad;
// its positions are relative to the step after the source).
struct OrderedWalk {
  OrderedRoad road;
};
// The first indexed condition gives the candidates: `cond` and, for a
// range, `partner` (the other bound on the same field) are answered.
struct BtreeSeed {
  size_t cond = 0;
  std::optional<size_t> partner;
  bool hash = false;  // an = on a field whose hash index answers it (the hash probe)
};
// A BM25 threshold gives the candidates; `page` is the rows a page needs
// when the threshold stands first, which `page_walk` may fill from the
// first members that pass.
struct Bm25Seed {
  size_t cond = 0;
  std::optional<size_t> page;
  bool page_walk = false;
};
// The HNSW graph gives the k nearest, the filters before the request
// included; the exact road answers when the graph falls short.
struct HnswCandidates {
  VectorRoad road;
  uint64_t fallback_roads = 0;  // the roads of the source that stands after it at the same step
};
// DISTINCT of one indexed field: one member per key of its index.
struct DistinctFromIndex {};
// A collection's spatial conditions compiled first, its own filter after
// them: the first spatial condition fills the list (from the grid, or by
// testing every node), and the collection's filter keeps its members, which
// are then put in member order, as the members-first road lists them.
struct SpatialSeed {
  uint64_t collection = 0;
  size_t filter = 0;  // the position of the collection's filter
};
// The same plan with the collection's members listed first, which the
// spatial conditions then test one by one (the seed switched off).
struct MembersFirst {
  uint64_t collection = 0;
};

using Source = std::variant<Members, KeyLookup, KeyMembers, OrderedWalk, BtreeSeed, Bm25Seed, HnswCandidates,
                            DistinctFromIndex, SpatialSeed, MembersFirst>;

}  // namespace plain_road

struct StepChoice {
  StepRoad road = StepRoad::kItself;
  // Answered by the source before it: the interpreter skips it.
  bool answered = false;
  // An OFFSET or LIMIT of a DISTINCT plan: applied to the rows once
  // repeated rows are gone, not to the candidates.
  bool after_rows = false;
};

// How the rows are made from the candidates.
enum class RowRoad : uint8_t {
  kValues,      // built as values
  kStoredText,  // whole documents handed over as their stored text
};

struct PlainChoice {
  absl::InlinedVector<std::pair<size_t, plain_road::Source>, 1> sources;  // by the source step's position
  absl::InlinedVector<StepChoice, 8> steps;                                // one per plan step
  RowRoad rows = RowRoad::kValues;
  // A DISTINCT plan whose rows are made: paging waits for the rows, so no
  // step before it sees a page to fill. The steps that fill the list and
  // may read a page after them end here (the first such OFFSET or LIMIT).
  bool rows_distinct = false;
  size_t limit_end = 0;
  // `road_bit`s of the sources' and the rows' roads (a step's road is noted
  // when it runs).
  uint64_t roads = 0;

  const plain_road::Source* source_at(size_t at) const {
    for (const auto& [pos, source] : sources)
      if (pos == at) return &source;
    return nullptr;
  }
  // The source an HNSW source falls back on.
  const plain_road::Source* fallback_at(size_t at) const {
    bool seen = false;
    for (const auto& [pos, source] : sources) {
      if (pos != at) continue;
      if (seen) return &source;
      seen = true;
    }
    return nullptr;
  }
};

// What the caller makes of the plan's candidates.
enum class PlainUse : uint8_t {
  kIds,    // the ids alone (UPDATE, DELETE, an aggregate's body)
  kRows,   // rows as values
  kTexts,  // rows that may be handed over as text
};

// The road of every step. A source's roads are tried in this order: for a
// plan whose spatial conditions come first, the spatial seed or the members;
// for a slug's node, the key lookup or the members; for a DISTINCT of one
// indexed field, one member per key; then the HNSW graph, the ordered walk,
// the B-tree seed, the BM25 seed, the members. A road switched off on the
// handle is not chosen, and the next that fits is. Decides nothing from the
// data beyond catalog facts and the counts an index keeps (KeyTally), so
// the choice costs the same however many keys the indexes hold.
PlainChoice choose_plain(const core::ReadView& db, std::span<const Step> steps, PlainUse use);

// The plan of a plain SELECT, for the run and for EXPLAIN alike: the road of
// every step and, for a plan answered by grouping or aggregating, how its
// rows are made. Choosing notes no road as taken: the run notes the roads
// it takes (a step's road as it runs, an aggregate's road as it folds).
//
// An aggregate plan lists its candidates by its body (aggregate_body), for
// their ids alone: `plain` is chosen over `body`, whose steps stand at
// `body_at` in the plan. Both are empty when the aggregate's road lists no
// candidates (it reads a member count or the indexes alone).
struct SelectPlan {
  PlainChoice plain;
  std::optional<AggregateRoad> aggregate;
  std::vector<Step> body;
  std::vector<size_t> body_at;
};
SelectPlan plan_select(const core::ReadView& db, std::span<const Step> steps, PlainUse use);

// The road of a field filter or a LIKE over the candidates of collection
// `scope` (none: not one collection's).
StepRoad filter_road(const core::ReadView& db, std::optional<uint64_t> scope, const Step& step);

// The road a step's road goes by, to note it as taken; none for kItself.
std::optional<Road> road_of(StepRoad road);

}  // namespace morvane::query
