// Score expressions over nodes: BM25 relevance, search scores, vector
// similarities and distances, geographic distance and arithmetic over them.
//
// Scoring runs in two phases. The index-backed terms of every expression a
// statement evaluates are gathered first and answered once each (one BM25
// search per (field, query), one pass over a vector field per (metric,
// field, query vector)); eval_score then reads them per node from the maps,
// so scoring a node costs a few hash lookups plus the direct terms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "common/json.h"
#include "core/read_view.h"
#include "query/plan/score_expr.h"
#include "search/index.h"

namespace morvane::query {

// (field, query text) of a BM25 term.
struct Bm25KeyView {
  std::string_view field, query;
};
struct Bm25Key {
  std::string field, query;
  operator Bm25KeyView() const { return {field, query}; }  // NOLINT: lookups by view
};

// (metric, field, query vector) of a vector term. Every distinct query
// vector gets its own scores: two terms over one field that differ only in
// their vectors must not read each other's answers.
struct VectorKeyView {
  VecMetric metric;
  std::string_view field;
  std::span<const float> query;
};
struct VectorKey {
  VecMetric metric;
  std::string field;
  std::vector<float> query;
  operator VectorKeyView() const { return {metric, field, query}; }  // NOLINT: lookups by view
};

namespace detail {
// Query vectors compare by their bits: one query text always gives the same
// floats, and a bitwise test has no NaN or signed-zero surprises.
inline std::string_view float_bytes(std::span<const float> v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)};
}
struct KeyHash {
  using is_transparent = void;
  size_t operator()(Bm25KeyView k) const { return absl::HashOf(k.field, k.query); }
  size_t operator()(const Bm25Key& k) const { return (*this)(Bm25KeyView(k)); }
  size_t operator()(VectorKeyView k) const {
    return absl::HashOf(static_cast<uint8_t>(k.metric.kind), k.field, float_bytes(k.query));
  }
  size_t operator()(const VectorKey& k) const { return (*this)(VectorKeyView(k)); }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(Bm25KeyView a, Bm25KeyView b) const { return a.field == b.field && a.query == b.query; }
  bool operator()(VectorKeyView a, VectorKeyView b) const {
    return a.metric.kind == b.metric.kind && a.field == b.field && float_bytes(a.query) == float_bytes(b.query);
  }
};
}  // namespace detail

using Bm25Keys = absl::flat_hash_set<Bm25Key, detail::KeyHash, detail::KeyEq>;
using VectorKeys = absl::flat_hash_set<VectorKey, detail::KeyHash, detail::KeyEq>;
// Scores by node id. A key has an entry only when its field has a BM25
// index (vector store); a node only when the search returned it (it has a
// vector).
using Bm25ScoreMap = absl::flat_hash_map<Bm25Key, absl::flat_hash_map<uint64_t, double>, detail::KeyHash, detail::KeyEq>;
using VectorScoreMap =
    absl::flat_hash_map<VectorKey, absl::flat_hash_map<uint64_t, float>, detail::KeyHash, detail::KeyEq>;

// SEARCH_SCORE's term lookups (the exact words and their close variants),
// made for a query text on its first use and reused for every later row of
// the statement: scoring a document then costs lookups in that document's
// entries only. One statement's rows are scored on one thread.
class SearchQueries {
 public:
  SearchQueries() = default;
  // Moved whole (the cache points into the map's own storage), never copied.
  SearchQueries(SearchQueries&&) = default;
  SearchQueries& operator=(SearchQueries&&) = default;
  SearchQueries(const SearchQueries&) = delete;
  SearchQueries& operator=(const SearchQueries&) = delete;

  double score(const core::ReadView& db, const std::string& query, uint64_t id) const;
  // SearchIndex::score_floor of the node's document: what the words it
  // holds make of its score, which orders nodes of different floors.
  double score_floor(const core::ReadView& db, const std::string& query, uint64_t id) const;

 private:
  using Prepared = std::vector<std::pair<const search::index::SearchIndex*, search::index::SearchIndex::ScoreQuery>>;
  const Prepared& prepared(const core::ReadView& db, const std::string& query) const;
  mutable absl::flat_hash_map<std::string, Prepared> prepared_;
  // The last query asked for, as most statements ask for one only.
  mutable const std::string* last_query_ = nullptr;
  mutable const Prepared* last_ = nullptr;
};

struct ScoreMaps {
  Bm25ScoreMap bm25;
  VectorScoreMap vectors;
  SearchQueries search;
};

// Add the expression's BM25 and vector terms to the key sets.
void gather_bm25_keys(const ScoreExpr& expr, Bm25Keys& keys);
void gather_vector_keys(const ScoreExpr& expr, VectorKeys& keys);
// Whether the expression holds a SEARCH_SCORE term.
bool score_uses_search(const ScoreExpr& expr);
// Throws QueryRefused when the field has no bm25 index: a BM25 condition or
// score without one could only keep nothing and score 0.
void require_bm25_index(const core::ReadView& db, const std::string& field);

// Scores of every node the indexes and stores know. BM25 searches are not
// capped: every matching node gets its score.
ScoreMaps build_score_maps(const core::ReadView& db, const Bm25Keys& bm25_keys, const VectorKeys& vector_keys);
// The same, with vector scores read for `candidates` only.
ScoreMaps build_candidate_score_maps(const core::ReadView& db, const Bm25Keys& bm25_keys, const VectorKeys& vector_keys,
                                     std::span<const uint64_t> candidates);

// The score of node `id`; `document` is read for Field and StDistance terms.
// Never fails. A node without a vector scores 0 under Cosine and Dot and
// +infinity under L2 and L1, so nearest-first orders put it last.
double eval_score(const ScoreExpr& expr, uint64_t id, const json::Value& document, const core::ReadView& db,
                  const ScoreMaps& maps);

// Appends the document members the expression reads (Field and StDistance
// terms).
void score_document_names(const ScoreExpr& expr, std::vector<std::string>& names);

// Whether evaluating the expression reads the document (Field and StDistance
// terms); callers may pass any document when it does not.
bool score_reads_document(const ScoreExpr& expr);

// The GeoJSON point {"coordinates": [lon, lat], "type": "Point"}.
json::Value point_geometry(double lat, double lon);

// The vector score of `stored` against `query` over their common prefix.
float vector_score(VecMetric metric, std::span<const float> query, std::span<const float> stored);

}  // namespace morvane::query
