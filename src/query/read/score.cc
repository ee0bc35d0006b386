/*
 * Computes the score of a node from an expression tree. The gather functions collect the distinct
 * BM25 and vector terms, a build function scores them against the indexes once, and eval_score
 * then walks the tree for each id, reading those maps. Search terms are instead prepared on first
 * use and kept in the maps' search member. Gather from the same expression before building: a term
 * absent from the maps reads as a node without a match, not as an error.
 */
#include "query/read/score.h"

#include <cmath>
#include <limits>

#include "bm25/index.h"
#include "common/errors.h"
#include "core/read_view.h"
#include "geo/geometry.h"
#include "query/plan/field_names.h"
#include "search/index.h"
#include "storage/vecstore.h"
#include "vector/distance.h"

namespace morvane::query {
namespace {


template <typename Fn>
void for_each_node(const ScoreExpr& root, Fn&& fn) {
  // Trees can be as deep as their text is long ("1+1+1+..."), so walk with
  // an explicit stack; the left operand is visited first.
  std::vector<const ScoreExpr*> pending{&root};
  while (!pending.empty()) {
    const ScoreExpr* e = pending.back();
    pending.pop_back();
    fn(*e);
    // The cast is there only to call operands(); the nodes are handed on as const.
    auto ops = const_cast<ScoreExpr*>(e)->operands();
    // Operands are pushed last to first so that the first is popped next. Empty slots are skipped,
    // which lets leaves and unary nodes share this loop.
    for (size_t i = ops.size(); i-- > 0;)
      if (ops[i] != nullptr && ops[i]->get() != nullptr) pending.push_back(ops[i]->get());
  }
}

// The metric, field and query vector of a vector term; none for any other
// variant.
struct VecTerm {
  VecMetric metric;
  // Both pointers borrow from the expression, so a VecTerm and the view from key() must not
  // outlive the tree.
  const std::string* field;
  const std::vector<float>* query;
  VectorKeyView key() const { return {metric, *field, *query}; }
};
std::optional<VecTerm> vector_term(const ScoreExpr& e) {
  std::optional<VecTerm> out;
  auto take = [&](VecMetric m, const auto* t) {
    if (t) out = VecTerm{m, &t->field, &t->query};
  };
  take(VecMetric::Cosine, e.get_if<ScoreExpr::VectorCosine>());
  take(VecMetric::L2, e.get_if<ScoreExpr::VectorL2>());
  take(VecMetric::Dot, e.get_if<ScoreExpr::VectorDot>());
  take(VecMetric::L1, e.get_if<ScoreExpr::VectorL1>());
  return out;
}

Bm25ScoreMap bm25_scores(const core::ReadView& db, const Bm25Keys& keys) {
  Bm25ScoreMap out;
  for (const Bm25Key& key : keys) {
    const bm25::index::Bm25Index* index = db.bm25_index(key.field);
    // A field without an index gets no entry, and its terms later read as 0.
    if (!index) continue;
    auto& scores = out[key];
    const std::vector<bm25::index::Bm25Hit> hits = index->matches(key.query);
    scores.reserve(hits.size());
    for (const auto& hit : hits) scores.emplace(hit.id, hit.score);
  }
  return out;
}

// A node without a vector: nothing to be similar to under Cosine and Dot,
// and farther than anything under the distances.
double missing_vector_score(VecMetric metric) {
  return metric == VecMetric::L2 || metric == VecMetric::L1 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Scores one node that has no operands. Absent or non-numeric data gives a default value rather
// than an error, so one incomplete document does not stop a query.
double eval_leaf(const ScoreExpr& e, uint64_t id, const json::Value& doc, const core::ReadView& db,
                 const ScoreMaps& maps) {
  const Bm25ScoreMap& bm25 = maps.bm25;
  const VectorScoreMap& vectors = maps.vectors;
  if (const auto* lit = e.get_if<ScoreExpr::Lit>()) return lit->value;
  if (const auto* f = e.get_if<ScoreExpr::Field>()) {
    // A JSON path (->) reads the number where it leads.
    if (f->path) {
      const std::optional<json::Value> v = f->path->get(doc);
      return v && v->is_number() ? v->number() : 0.0;
    }
    const json::Value* v = doc.is_object() ? doc.as_object().find(f->name) : nullptr;
    return v && v->is_number() ? v->number() : 0.0;
  }
  auto bm25_of = [&](const std::string& field, const std::string& query) {
    const auto it = bm25.find(Bm25KeyView{field, query});
    if (it == bm25.end()) return 0.0;
    const auto hit = it->second.find(id);
    return hit == it->second.end() ? 0.0 : hit->second;
  };
  if (const auto* b = e.get_if<ScoreExpr::Bm25>()) return bm25_of(b->field, b->query);
  if (const auto* b = e.get_if<ScoreExpr::Bm25Norm>()) {
    const double s = bm25_of(b->field, b->query);
    // Maps a positive score into a bounded range: with k = 2, a score of 6 gives 6 / 8 = 0.75.
    // Testing for 0 first also avoids 0 / 0 when k is 0.
    return s <= 0.0 ? 0.0 : s / (b->k + s);
  }
  if (const auto* s = e.get_if<ScoreExpr::SearchScore>()) return maps.search.score(db, s->query, id);
  if (auto term = vector_term(e)) {
    const auto it = vectors.find(term->key());
    // A field without a store and a node without a vector in it score alike.
    if (it == vectors.end()) return missing_vector_score(term->metric);
    const auto hit = it->second.find(id);
    return hit == it->second.end() ? missing_vector_score(term->metric) : static_cast<double>(hit->second);
  }
  if (const auto* d = e.get_if<ScoreExpr::StDistance>()) {
    // Finite, unlike the infinity of a missing vector: the difference of two such distances is 0,
    // where two infinities would give NaN. It also stands in when no distance can be computed.
    constexpr double kFar = std::numeric_limits<double>::max();
    const json::Value* member = doc.is_object() ? doc.as_object().find(d->field) : nullptr;
    if (!member) return kFar;
    return geo::distance_km(*member, point_geometry(d->lat, d->lon)).value_or(kFar);
  }
  return 0.0;
}

}  // namespace

// Prepares a query against every search index once and keeps the result by text. The kept index
// pointers come from the first call's view, so one object must serve one view.
const SearchQueries::Prepared& SearchQueries::prepared(const core::ReadView& db, const std::string& query) const {
  // Compares addresses, not text, to spare a lookup for each node scored. The string must
  // therefore stay alive and unchanged between calls.
  if (last_query_ == &query) return *last_;
  auto [it, fresh] = prepared_.try_emplace(query);
  if (fresh) {
    auto& scorers = it->second;  // clang before 16 cannot capture a structured binding
    db.for_each_search_index([&](const std::string&, const search::index::SearchIndex& index) {
      scorers.emplace_back(&index, index.prepare_score(query));
    });
  }
  last_query_ = &query;
  // Reset after every lookup that may insert, so the shortcut never follows a pointer from before
  // an insertion.
  last_ = &it->second;
  return it->second;
}

double SearchQueries::score(const core::ReadView& db, const std::string& query, uint64_t id) const {
  for (const auto& [index, prepared] : prepared(db, query)) {
    const auto at = index->doc_index.find(id);
    // The first index that holds the id decides the score; scores from several indexes are not
    // added up.
    if (at != index->doc_index.end()) return index->score(prepared, at->second);
  }
  return 0.0;
}

// Chooses the index just as score does, so for one id and query both answer from the same index
// and prepared scorer.
double SearchQueries::score_floor(const core::ReadView& db, const std::string& query, uint64_t id) const {
  for (const auto& [index, prepared] : prepared(db, query)) {
    const auto at = index->doc_index.find(id);
    if (at != index->doc_index.end()) return index->score_floor(prepared, at->second);
  }
  return 0.0;
}

json::Value point_geometry(double lat, double lon) {
  json::Object point;
  // GeoJSON puts longitude before latitude, the reverse of this function's parameters.
  point.set("coordinates", json::Value(json::Array{json::Value(lon), json::Value(lat)}));
  point.set("type", json::Value("Point"));
  return json::Value(std::move(point));
}

// Larger means closer under Cosine and Dot, smaller means closer under L2 and L1. L2 stays
// squared: (0,0) against (3,4) gives 25, not 5.
float vector_score(VecMetric metric, std::span<const float> q, std::span<const float> v) {
  switch (metric) {
    case VecMetric::Cosine: return 1.0f - vector::cosine_distance(q, v);
    case VecMetric::L2: return vector::l2_distance_sq(q, v);
    case VecMetric::Dot: return vector::dot_product(q, v);
    default: return vector::l1_distance(q, v);
  }
}

// Appends without clearing `names` or removing repeats, so a field used twice is listed twice.
void score_document_names(const ScoreExpr& expr, std::vector<std::string>& names) {
  for_each_node(expr, [&](const ScoreExpr& e) {
    if (const auto* f = e.get_if<ScoreExpr::Field>()) names.push_back(f->name);
    if (const auto* d = e.get_if<ScoreExpr::StDistance>()) names.push_back(d->field);
  });
}

// Refuses the query up front, since building the maps passes over a missing index silently and
// every node would score 0.
void require_bm25_index(const core::ReadView& db, const std::string& field) {
  if (db.bm25_index(field)) return;
  throw QueryRefused("invalid value: BM25 needs a bm25 index on the field '" + field +
                "' (CREATE INDEX ON <collection> USING bm25 (" + field + "))");
}

bool score_uses_search(const ScoreExpr& expr) {
  bool uses = false;
  for_each_node(expr, [&](const ScoreExpr& e) { uses = uses || e.get_if<ScoreExpr::SearchScore>() != nullptr; });
  return uses;
}

// When this is false, eval_score never looks at its `doc` argument, so the value passed there has
// no effect on the score.
bool score_reads_document(const ScoreExpr& expr) {
  bool reads = false;
  for_each_node(expr, [&](const ScoreExpr& e) {
    reads = reads || e.get_if<ScoreExpr::Field>() != nullptr || e.get_if<ScoreExpr::StDistance>() != nullptr;
  });
  return reads;
}

// Plain and normalized terms over the same field and query share one key, so the index is asked
// once; k is applied at evaluation.
void gather_bm25_keys(const ScoreExpr& expr, Bm25Keys& keys) {
  for_each_node(expr, [&](const ScoreExpr& e) {
    if (const auto* b = e.get_if<ScoreExpr::Bm25>()) keys.insert(Bm25Key{b->field, b->query});
    if (const auto* b = e.get_if<ScoreExpr::Bm25Norm>()) keys.insert(Bm25Key{b->field, b->query});
  });
}

void gather_vector_keys(const ScoreExpr& expr, VectorKeys& keys) {
  for_each_node(expr, [&](const ScoreExpr& e) {
    if (auto term = vector_term(e)) {
      // Looks up by view first, so a repeated term does not copy its query vector.
      if (!keys.contains(term->key())) keys.insert(VectorKey{term->metric, *term->field, *term->query});
    }
  });
}

// Scores every vector in each store, so the maps answer for any id at a cost of store size times
// the number of vector keys.
ScoreMaps build_score_maps(const core::ReadView& db, const Bm25Keys& bm25_keys, const VectorKeys& vector_keys) {
  ScoreMaps maps{bm25_scores(db, bm25_keys), {}, {}};
  for (const VectorKey& key : vector_keys) {
    const storage::vecstore::VectorStore* store = db.vector_store(key.field);
    if (!store) continue;
    auto& scores = maps.vectors[key];
    scores.reserve(store->size());
    store->iter([&](uint64_t id, std::span<const float> v) { scores[id] = vector_score(key.metric, key.query, v); });
  }
  return maps;
}

// Only vector work is limited to the candidates; BM25 terms still take all matches. Evaluating an
// id outside the candidates would treat its vector as missing.
ScoreMaps build_candidate_score_maps(const core::ReadView& db, const Bm25Keys& bm25_keys, const VectorKeys& vector_keys,
                                     std::span<const uint64_t> candidates) {
  ScoreMaps maps{bm25_scores(db, bm25_keys), {}, {}};
  for (const VectorKey& key : vector_keys) {
    const storage::vecstore::VectorStore* store = db.vector_store(key.field);
    if (!store) continue;
    auto& scores = maps.vectors[key];
    scores.reserve(candidates.size());
    for (uint64_t id : candidates)
      if (auto v = store->get(id)) scores[id] = vector_score(key.metric, key.query, *v);
  }
  return maps;
}

double eval_score(const ScoreExpr& expr, uint64_t id, const json::Value& doc, const core::ReadView& db,
                  const ScoreMaps& maps) {
  // A lone leaf skips the two stack allocations.
  if (!tree::has_operands(expr)) return eval_leaf(expr, id, doc, db, maps);
  // Post-order with explicit stacks: a node is pushed once to have its
  // operands evaluated and once more to combine their values.
  struct Pending {
    const ScoreExpr* e;
    bool combine;
  };
  std::vector<Pending> todo{{&expr, false}};
  std::vector<double> values;
  while (!todo.empty()) {
    const Pending p = todo.back();
    todo.pop_back();
    const ScoreExpr& e = *p.e;
    // Neg is handled before the code below, which takes a node to have either two operands or
    // none.
    if (const auto* n = e.get_if<ScoreExpr::Neg>()) {
      if (p.combine) {
        values.back() = -values.back();
      } else {
        todo.push_back({&e, true});
        todo.push_back({n->operand.get(), false});
      }
      continue;
    }
    auto ops = const_cast<ScoreExpr&>(e).operands();
    if (ops[0] == nullptr) {
      values.push_back(eval_leaf(e, id, doc, db, maps));
      continue;
    }
    if (!p.combine) {
      // The combine step goes in first so that it is popped after both operands; the left one,
      // pushed last, runs first.
      todo.push_back({&e, true});
      todo.push_back({ops[1]->get(), false});
      todo.push_back({ops[0]->get(), false});
      continue;
    }
    // The right value is on top because it was computed last. For (5 - 2) * 3 the stack goes 5, 2
    // to 3, then 3, 3 to 9: the result overwrites the left value, so each subtree leaves exactly
    // one. A zero divisor yields 0.
    const double r = values.back();
    values.pop_back();
    double& l = values.back();
    if (e.get_if<ScoreExpr::Add>()) l = l + r;
    else if (e.get_if<ScoreExpr::Sub>()) l = l - r;
    else if (e.get_if<ScoreExpr::Mul>()) l = l * r;
    else l = is_zero_divisor(r) ? 0.0 : l / r;
  }
  return values.back();
}

}  // namespace morvane::query
