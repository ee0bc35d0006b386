#include "query/select/vector_road.h"

#include <algorithm>
#include <limits>
#include <string>

#include "core/read_view.h"
#include "query/plan/roads.h"
#include "query/select/index_steps.h"
#include "query/select/vector_scan.h"
#include "schema/schema.h"
#include "storage/vecstore.h"
#include "vector/hnsw.h"

namespace morvane::query {

namespace {

// The rows an ORDER BY … LIMIT keeps: the LIMIT plus the OFFSET before it,
// when only OFFSETs stand between the sort and the LIMIT.
std::optional<size_t> sorted_limit(std::span<const Step> rest) {
  uint64_t skipped = 0;
  for (const Step& s : rest) {
    if (const auto* skip = s.get_if<Step::Skip>()) {
      if (skipped + skip->count < skipped) return std::nullopt;
      skipped += skip->count;
      continue;
    }
    const auto* take = s.get_if<Step::Take>();
    if (!take || take->count + skipped < take->count) return std::nullopt;
    return static_cast<size_t>(std::min<uint64_t>(take->count + skipped, std::numeric_limits<size_t>::max()));
  }
  return std::nullopt;
}

// A B-tree seed this small is scanned exactly faster than the graph finds
// the few of its members that are near.
bool small_seed(const core::ReadView& db, uint64_t collection, std::span<const Step> filters, size_t graph_size) {
  if (filters.empty() || !road_on(db, Road::kBtreeSeed)) return false;
  const auto k = btree_seed_step(db, collection, filters);
  if (!k) return false;
  const auto partner = btree_seed_partner(filters, *k);
  const size_t n =
      btree_seed_ids(db, collection, filters[*k], partner ? &filters[*partner] : nullptr, road_on(db, Road::kHashProbe))
          .size();
  return n <= std::max<size_t>(1000, graph_size / 10);
}

}  // namespace

std::optional<VectorRoad> vector_index_road(const core::ReadView& db, std::span<const Step> steps, size_t source) {
  if (!db.has_hnsw_indexes() || source >= steps.size()) return std::nullopt;
  VectorRoad road;
  road.source = source;
  if (const auto* c = steps[source].get_if<Step::Collection>()) {
    road.collection = c->id;
  } else if (!steps[source].get_if<Step::All>()) {
    return std::nullopt;
  }
  // Filters may stand between the source and the request.
  size_t at = source + 1;
  while (at < steps.size() && keeps_a_subset(steps[at])) ++at;
  if (at >= steps.size()) return std::nullopt;
  road.knn = at;
  if (const auto* near = steps[at].get_if<Step::VectorNear>()) {
    if (near->k == 0) return std::nullopt;
    road.field = near->field;
    road.query = near->query;
    road.k = static_cast<size_t>(std::min<uint64_t>(near->k, std::numeric_limits<size_t>::max() / 4));
  } else if (const auto* sort = steps[at].get_if<Step::SortByVector>()) {
    // The graph measures cosine distance: other orders are scanned.
    if (sort->metric != VecMetric::Cosine) return std::nullopt;
    const auto limit = sorted_limit(steps.subspan(at + 1));
    if (!limit || *limit == 0) return std::nullopt;
    road.field = sort->field;
    road.query = sort->query;
    road.k = std::min(*limit, std::numeric_limits<size_t>::max() / 4);
  } else {
    return std::nullopt;
  }
  const vector::hnsw::HnswGraph* graph = db.hnsw_index(road.field);
  const storage::vecstore::VectorStore* store = db.vector_store(road.field);
  if (!graph || !store) {
    return std::nullopt;
  }
  // The graph holds the vectors of the tables that declare the index (all
  // of the field's, unless a declaration went away): a collection is served
  // when its own table declares it, every node when the graph holds every
  // vector.
  std::string_view coll;
  if (road.collection) {
    const std::string* name = db.collection_name(*road.collection);
    if (!name) return std::nullopt;
    coll = *name;
    const schema::TableSchema* schema = db.table_schema(coll);
    if (!schema || !schema->indexes.declares(schema::IndexMethod::Hnsw, road.field)) {
      return std::nullopt;
    }
  } else if (graph->size() < store->size()) {
    return std::nullopt;
  }
  // A request for most of the field is a scan.
  if (road.k >= graph->size() / 2) return std::nullopt;
  const std::span<const Step> filters = steps.subspan(source + 1, at - source - 1);
  if (road.collection && small_seed(db, *road.collection, filters, graph->size())) return std::nullopt;
  road.ef_search = std::max<size_t>(road.k, db.hnsw_params_of(road.field, coll).ef_search);
  return road;
}

std::optional<std::vector<uint64_t>> run_vector_road(const core::ReadView& db, std::span<const Step> steps,
                                                     const VectorRoad& road, RoadFilter filter) {
  const auto& graph = *db.hnsw_index(road.field);
  const auto& store = *db.vector_store(road.field);
  const std::span<const Step> filters = steps.subspan(road.source + 1, road.knn - road.source - 1);
  const std::string* coll = road.collection ? db.collection_name(*road.collection) : nullptr;
  // Beyond this breadth a search costs about what the exact scan does.
  const size_t widest = std::max<size_t>(road.ef_search, graph.size() / 4);
  size_t ef = road.ef_search;
  std::vector<uint64_t> passed;
  for (;;) {
    const std::vector<uint64_t> found = graph.search(road.query, store, ef, ef);
    passed.clear();
    // The nearest lie anywhere in the node map: their entries are fetched
    // together rather than missed one after another.
    for (size_t i = 0; i < found.size() && i < road.k; ++i) db.prefetch_node(found[i]);
    for (uint64_t id : found) {
      // Without filters the nearest k that pass are the answer: the rest of
      // the breadth need not be looked up.
      if (filters.empty() && passed.size() == road.k) break;
      // The graph holds the field's vectors of every collection, and ids of
      // vectors stored for slugs without a node.
      const NodeData* node = db.node_data(id);
      if (!node || (coll && node->collection != std::string_view(*coll))) continue;
      passed.push_back(id);
    }
    if (!filters.empty() && !passed.empty()) filter(passed);
    if (passed.size() >= road.k) {
      if (found.size() < graph.size()) {
        note_inexact(db, Road::kHnswCandidates);
        passed.resize(road.k);
        return passed;
      }
      // The search met every vector of the graph: the answer is the exact
      // scan's, rows at one distance in member order as there.
      if (!road.collection) return std::nullopt;
      std::vector<size_t> at;
      db.member_places(*road.collection, passed, at);
      std::vector<size_t> by_place(passed.size());
      for (size_t i = 0; i < by_place.size(); ++i) by_place[i] = i;
      std::sort(by_place.begin(), by_place.end(), [&](size_t a, size_t b) { return at[a] < at[b]; });
      std::vector<uint64_t> in_order;
      in_order.reserve(passed.size());
      for (size_t i : by_place) in_order.push_back(passed[i]);
      return nearest_candidates(store, road.query, in_order, road.k);
    }
    // Fewer than asked for: the graph has given every node it reaches.
    if (found.size() < ef || ef >= widest) return std::nullopt;
    // Wide enough for k at the rate candidates passed so far.
    const double rate = passed.empty() ? 0.0 : double(passed.size()) / double(found.size());
    size_t next = rate > 0 ? static_cast<size_t>(double(road.k) / rate * 1.25) : ef * 4;
    ef = std::min(widest, std::max(next, ef * 2));
  }
}

}  // namespace morvane::query
