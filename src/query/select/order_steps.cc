// ORDER BY payload fields and ORDER BY vector distance.
//
// A sort on one field with a B-tree index of the collection in scope takes
// the order from the index (and stops once a following LIMIT's page is
// full); it does so only when every candidate belongs to that collection, so
// that the index knows them all, and it lists the candidates the index has
// no key for (arrays, objects) after the keyed ones. Any other sort reads
// the key values of each candidate and sorts stably by the value order.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cfloat>

#include "core/core_db.h"
#include "query/json_splice.h"
#include "query/plan/field_names.h"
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

void sort_by_index(const BtreeIndex& ix, bool ascending, std::optional<size_t> limit, std::vector<uint64_t>& list) {
  absl::flat_hash_set<uint64_t> pending(list.begin(), list.end());
  const size_t cap = limit.value_or(SIZE_MAX);
  std::vector<uint64_t> out;
  auto take = [&](const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      if (out.size() >= cap || pending.empty()) return false;
      if (pending.erase(id)) out.push_back(id);
    }
    return out.size() < cap && !pending.empty();
  };
  bool open = cap > 0 && !pending.empty();
  if (ascending) {
    for (auto it = ix.begin(); open && it != ix.end(); ++it) open = take(it->second);
  } else {
    for (auto it = ix.rbegin(); open && it != ix.rend(); ++it) open = take(it->second);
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

}  // namespace

void sort_fields(const StepContext& cx, const Step::Sort& step, std::vector<uint64_t>& list) {
  if (list.empty() || step.keys.empty()) return;
  if (step.keys.size() == 1 && cx.scope && is_simple_field(step.keys[0].first)) {
    const BtreeIndex* ix = cx.db.field_index(*cx.scope, step.keys[0].first);
    if (ix && all_in_collection(cx.db, *cx.scope, list)) {
      sort_by_index(*ix, step.keys[0].second, push_down_limit(cx.rest), list);
      return;
    }
  }
  std::vector<std::string> names;
  for (const auto& [name, asc] : step.keys) names.push_back(name);
  const bool simple = std::all_of(names.begin(), names.end(), [](const std::string& n) { return is_simple_field(n); });
  struct Entry {
    uint64_t id;
    Keys keys;
  };
  std::vector<Entry> entries;
  entries.reserve(list.size());
  if (simple && list.size() >= kBatchMin) {
    const RecordBatch batch(cx.db, list);
    for (size_t i = 0; i < list.size(); ++i) {
      Keys keys(names.size());
      if (auto record = batch.at(i)) keys_from(record_fields(cx.db, *record, names), names, keys);
      entries.push_back({list[i], std::move(keys)});
    }
  } else if (simple) {
    for (uint64_t id : list) entries.push_back({id, head_tail_keys(cx.db, id, names)});
  } else {
    for (uint64_t id : list) {
      Keys keys(names.size());
      if (auto payload = cx.db.get_payload(id))
        for (size_t k = 0; k < names.size(); ++k) keys[k] = eval_field_expr(names[k], *payload);
      entries.push_back({id, std::move(keys)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    for (size_t k = 0; k < names.size(); ++k) {
      const json::Value* x = a.keys[k] ? &*a.keys[k] : nullptr;
      const json::Value* y = b.keys[k] ? &*b.keys[k] : nullptr;
      const int c = cmp_values(x, y);
      if (c != 0) return step.keys[k].second ? c < 0 : c > 0;
    }
    return false;
  });
  for (size_t i = 0; i < entries.size(); ++i) list[i] = entries[i].id;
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

}  // namespace morvane::query
