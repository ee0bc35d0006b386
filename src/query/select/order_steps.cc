// ORDER BY payload fields, ORDER BY vector distance and ORDER BY a score
// expression.
//
// A sort on one field with a B-tree index of the collection in scope takes
// the order from the index (and stops once a following LIMIT's page is
// full); it does so only when every candidate belongs to that collection, so
// that the index knows them all, and it lists the candidates the index has
// no key for (arrays, objects) after the keyed ones. Any other sort reads
// the key values of each candidate and sorts stably by the value order,
// keeping only the page a following LIMIT needs.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>
#include <cfloat>

#include "core/core_db.h"
#include "query/json_splice.h"
#include "query/plan/field_names.h"
#include "query/select/execute.h"
#include "query/select/score.h"
#include "query/select/step_handlers.h"
#include "query/select/stored_fields.h"
#include "vector/distance.h"

namespace morvane::query {
namespace {

constexpr size_t kBatchMin = 64;
constexpr size_t kHead = 512;
constexpr size_t kTail = 16384;

bool all_in_collection(const CoreDB& db, uint64_t cid, const std::vector<uint64_t>& list) {
  const std::string* name = db.collection_name(cid);
  if (!name) return false;
  return std::all_of(list.begin(), list.end(), [&](uint64_t id) {
    const NodeData* nd = db.node_data(id);
    return nd && nd->collection == std::string_view(*name);
  });
}

// Keys equal in value (3 and 3.0, -0.0 and 0) form one run; a run's
// candidates come in list order, as a stable sort by value leaves them.
void sort_by_index(const BtreeIndex& ix, bool ascending, std::optional<size_t> limit, std::vector<uint64_t>& list) {
  absl::flat_hash_map<uint64_t, uint32_t> pending;
  pending.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) pending.try_emplace(list[i], static_cast<uint32_t>(i));
  const size_t cap = limit.value_or(SIZE_MAX);
  std::vector<uint64_t> out;
  std::vector<std::pair<uint32_t, uint64_t>> run;
  auto take_run = [&](auto first, auto last) {
    run.clear();
    for (auto it = first; it != last && !pending.empty(); ++it)
      for (uint64_t id : it->second)
        if (auto p = pending.find(id); p != pending.end()) {
          run.emplace_back(p->second, id);
          pending.erase(p);
        }
    std::sort(run.begin(), run.end());
    for (const auto& [pos, id] : run) {
      if (out.size() >= cap) return false;
      out.push_back(id);
    }
    return out.size() < cap && !pending.empty();
  };
  bool open = cap > 0 && !pending.empty();
  if (ascending) {
    for (auto it = ix.begin(); open && it != ix.end();) {
      const auto last = ix.upper_bound(core::ValueBound{it->first, true});
      open = take_run(it, last);
      it = last;
    }
  } else {
    for (auto it = ix.end(); open && it != ix.begin();) {
      const auto first = ix.lower_bound(core::ValueBound{std::prev(it)->first, false});
      open = take_run(first, it);
      it = first;
    }
  }
  // Candidates without a key come last, in list order.
  for (uint64_t id : list) {
    if (out.size() >= cap || pending.empty()) break;
    if (pending.erase(id)) out.push_back(id);
  }
  list = std::move(out);
}

using Keys = std::vector<std::optional<json::Value>>;

void keys_from(const std::map<std::string, json::Value>& found, const std::vector<std::string>& names, Keys& keys) {
  for (size_t k = 0; k < names.size(); ++k)
    if (!keys[k])
      if (auto it = found.find(names[k]); it != found.end()) keys[k] = it->second;
}

// Key values of a short candidate list: the head and tail of each record
// first, where a JSON text's members usually are; the whole record for keys
// they do not show.
Keys head_tail_keys(const CoreDB& db, uint64_t id, const std::vector<std::string>& names) {
  Keys keys(names.size());
  // Pieces of a compressed or binary record are not JSON text: nothing is
  // searched in them.
  if (auto ht = db.get_payload_head_tail(id, kHead, kTail); ht && ht->first.starts_with('{')) {
    keys_from(extract_fields_by_search(ht->second, names, TextPiece::kTail), names, keys);
    keys_from(extract_fields_by_search(ht->first, names, TextPiece::kHead), names, keys);
  }
  if (std::all_of(keys.begin(), keys.end(), [](const auto& k) { return k.has_value(); })) return keys;
  std::string hold;
  if (auto record = node_record(db, id, hold)) keys_from(record_fields(db, *record, names), names, keys);
  return keys;
}

// Puts `list` in the order `before` gives its positions `order`; with a
// limit below the count only that many first ones are sorted and kept.
template <typename Before>
void reorder(std::vector<uint32_t>& order, std::optional<size_t> limit, const Before& before,
             std::vector<uint64_t>& list) {
  if (limit && *limit < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(*limit), order.end(), before);
    order.resize(*limit);
  } else {
    std::sort(order.begin(), order.end(), before);
  }
  std::vector<uint64_t> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(list[i]);
  list = std::move(out);
}

}  // namespace

// The value order with the kinds that it ranks equal to each other put in
// a fixed order: missing, null, booleans, numbers, strings (the order of the
// index keys), and arrays and objects after all of them in either direction,
// as the index road lists them. Values of one kind compare as the value
// order has them; the order is transitive, so sorts by it are exact.
static int kind_rank(const json::Value* v) {
  if (!v) return 0;
  if (v->is_null()) return 1;
  if (v->is_bool()) return 2;
  if (v->is_number()) return 3;
  if (v->is_string()) return 4;
  return 5;
}

// -1, 0 or 1 as `a` comes before, with or after `b` under a key sorted
// ascending or not.
int sort_cmp(const json::Value* a, const json::Value* b, bool ascending) {
  const int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) {
    if (ra == 5 || rb == 5) return ra == 5 ? 1 : -1;
    return (ra < rb) == ascending ? -1 : 1;
  }
  const int c = cmp_values(a, b);
  return ascending ? c : -c;
}

void sort_fields(const StepContext& cx, const Step::Sort& step, std::vector<uint64_t>& list) {
  if (list.empty() || step.keys.empty()) return;
  const std::optional<size_t> limit = push_down_limit(cx.rest);
  if (step.keys.size() == 1 && cx.scope && is_simple_field(step.keys[0].first)) {
    const BtreeIndex* ix = cx.db.field_index(*cx.scope, step.keys[0].first);
    if (ix && all_in_collection(cx.db, *cx.scope, list)) {
      sort_by_index(*ix, step.keys[0].second, limit, list);
      return;
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, asc] : step.keys) names.push_back(name);
  const size_t k = names.size();
  const bool simple = std::all_of(names.begin(), names.end(), [](const std::string& n) { return is_simple_field(n); });
  // Key values of candidate i at keys[i * k + j].
  std::vector<std::optional<json::Value>> keys(list.size() * k);
  auto fill = [&](size_t i, const std::map<std::string, json::Value>& found) {
    for (size_t j = 0; j < k; ++j)
      if (auto it = found.find(names[j]); it != found.end()) keys[i * k + j] = it->second;
  };
  if (simple && list.size() >= kBatchMin) {
    const RecordBatch batch(cx.db, list);
    for (size_t i = 0; i < list.size(); ++i) {
      const auto record = batch.at(i);
      if (!record) continue;
      if (k == 1) {
        keys[i] = record_field(cx.db, *record, names[0]);
      } else {
        fill(i, record_fields(cx.db, *record, names));
      }
    }
  } else if (simple) {
    for (size_t i = 0; i < list.size(); ++i) {
      Keys found = head_tail_keys(cx.db, list[i], names);
      for (size_t j = 0; j < k; ++j) keys[i * k + j] = std::move(found[j]);
    }
  } else {
    for (size_t i = 0; i < list.size(); ++i)
      if (auto payload = cx.db.get_payload(list[i]))
        for (size_t j = 0; j < k; ++j) keys[i * k + j] = eval_field_expr(names[j], *payload);
  }
  // Positions ordered by the keys, then by list position: a strict order,
  // so the result is that of a stable sort and the first n positions of a
  // partial sort are the first n of the whole.
  std::vector<uint32_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto before = [&](uint32_t a, uint32_t b) {
    for (size_t j = 0; j < k; ++j) {
      const auto& x = keys[a * k + j];
      const auto& y = keys[b * k + j];
      const int c = sort_cmp(x ? &*x : nullptr, y ? &*y : nullptr, step.keys[j].second);
      if (c != 0) return c < 0;
    }
    return a < b;
  };
  reorder(order, limit, before, list);
}

void sort_by_vector(const CoreDB& db, const Step::SortByVector& step, std::vector<uint64_t>& list) {
  auto store = db.vector_stores.find(step.field);
  if (store == db.vector_stores.end()) return;
  const std::span<const float> q(step.query);
  std::vector<std::pair<float, uint64_t>> scored;
  scored.reserve(list.size());
  std::vector<float> scratch;
  for (uint64_t id : list) {
    float d = FLT_MAX;
    if (auto v = store->second.get(id, scratch)) {
      switch (step.metric) {
        case VecMetric::Cosine: d = vector::cosine_avx2(q, *v); break;
        case VecMetric::L2: d = vector::l2_avx2(q, *v); break;
        case VecMetric::Dot: d = -vector::dot_avx2(q, *v); break;
        case VecMetric::L1: d = vector::l1_distance(q, *v); break;
      }
    }
    scored.emplace_back(d, id);
  }
  // NaN distances compare equal to everything; a stable sort keeps the
  // comparison consistent enough to finish.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < scored.size(); ++i) list[i] = scored[i].second;
}

// ORDER BY a score expression: the score maps for the candidates only, one
// score per candidate, a stable order; NaN scores go last both ways.
void sort_by_expr(const StepContext& cx, const Step::SortByExpr& step, std::vector<uint64_t>& list) {
  Bm25Keys bm25_keys;
  VectorKeys vector_keys;
  gather_bm25_keys(step.expr, bm25_keys);
  gather_vector_keys(step.expr, vector_keys);
  const ScoreMaps maps = build_candidate_score_maps(cx.db, bm25_keys, vector_keys, list);
  const bool needs_doc = score_reads_document(step.expr);
  std::vector<double> scores(list.size());
  const json::Value none;
  // A lone BM25 term, the usual ORDER BY, reads its one score map directly
  // instead of finding it again for every candidate.
  const auto* lone = step.expr.get_if<ScoreExpr::Bm25>();
  const absl::flat_hash_map<uint64_t, double>* lone_scores = nullptr;
  if (lone)
    if (const auto it = maps.bm25.find(Bm25KeyView{lone->field, lone->query}); it != maps.bm25.end())
      lone_scores = &it->second;
  for (size_t i = 0; i < list.size(); ++i) {
    if (lone) {
      scores[i] = 0.0;
      if (lone_scores)
        if (const auto it = lone_scores->find(list[i]); it != lone_scores->end()) scores[i] = it->second;
      continue;
    }
    if (needs_doc) {
      const json::Value doc = cx.db.get_payload(list[i]).value_or(json::Value());
      scores[i] = eval_score(step.expr, list[i], doc, cx.db, maps.bm25, maps.vectors);
    } else {
      scores[i] = eval_score(step.expr, list[i], none, cx.db, maps.bm25, maps.vectors);
    }
  }
  std::vector<uint32_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  auto before = [&](uint32_t a, uint32_t b) {
    const double x = scores[a], y = scores[b];
    const bool xn = std::isnan(x), yn = std::isnan(y);
    if (xn != yn) return yn;
    if (!xn && x != y) return step.ascending ? x < y : x > y;
    return a < b;
  };
  const std::optional<size_t> limit = push_down_limit(cx.rest);
  reorder(order, limit, before, list);
}

}  // namespace morvane::query
