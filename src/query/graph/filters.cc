#include "query/graph/filters.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <absl/hash/hash.h>
#include <absl/container/inlined_vector.h>
#include <absl/types/span.h>

#include "bm25/index.h"
#include "common/errors.h"
#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_splice.h"
#include "common/seahash.h"
#include "core/index_parts.h"
#include "core/key_ranges.h"
#include "core/read_view.h"
#include "query/plan/roads.h"
#include "geo/geometry.h"
#include "query/read/row_order.h"
#include "query/read/score.h"
#include "query/read/stored_fields.h"
#include "storage/edgestore.h"
#include "storage/payload_store.h"
#include "text_index/query.h"

namespace morvane::query {

using storage::edgestore::AdjEntry;

DestVarIndex make_dest_var_index(std::span<const HopSpec> hops) {
  DestVarIndex out;
  for (size_t i = 0; i < hops.size(); ++i) out.insert_or_assign(hops[i].dest_var, i);
  return out;
}

bool value_passes(const DestWhere& w, const json::Value* bound) {
  return std::holds_alternative<WhereValue::Lit>(w.val.v) && dest_where_holds(w, bound);
}


// ---- destination predicates on paths ------------------------------------------------

namespace {

// Calls take(ids) for every key of a B-tree index that passes the value
// test of `w`; false (nothing called) where the index is not asked: != and
// null literals, arrays and objects, and booleans outside =. Numbers and
// strings take the run of keys their comparison selects by value.
template <typename Take>
bool walk_index_answer(const BtreeIndex& index, const DestWhere& w, Take take) {
  const auto* lit = std::get_if<WhereValue::Lit>(&w.val.v);
  if (!lit) return false;
  const json::Value& value = lit->value;
  if (w.op == CmpOp::Neq || value.is_null()) return false;
  InterruptPoll poll;
  auto take_range = [&](core::KeyRange r) {
    for (auto it = r.first; it != r.second; ++it) {
      poll.step();
      take(it->second);
    }
  };
  if (w.op == CmpOp::ILike) {
    if (!value.is_string()) return false;
    for (auto it = core::kind_begin(index, core::FieldKey::Kind::Str); it != index.end(); ++it) {
      poll.step();
      if (text_index::query::ilike_matches(it->first.as_str(), value.as_string())) take(it->second);
    }
    return true;
  }
  if (value.is_bool()) {
    if (w.op != CmpOp::Eq) return false;
    if (auto it = index.find(core::FieldKey::boolean(value.as_bool())); it != index.end()) take(it->second);
    return true;
  }
  if (!value.is_number() && !value.is_string()) return false;
  const auto key = core::FieldKey::from_json(value);
  if (!key) return true;  // a non-finite number: no stored value compares with it
  const auto kind = key->kind();
  switch (w.op) {
    case CmpOp::Eq: take_range(core::equal_keys(index, *key)); break;
    case CmpOp::Lt: take_range(core::value_range(index, kind, std::nullopt, core::KeyBound{*key, false})); break;
    case CmpOp::Lte: take_range(core::value_range(index, kind, std::nullopt, core::KeyBound{*key, true})); break;
    case CmpOp::Gt: take_range(core::value_range(index, kind, core::KeyBound{*key, false}, std::nullopt)); break;
    default: take_range(core::value_range(index, kind, core::KeyBound{*key, true}, std::nullopt)); break;
  }
  return true;
}

// The index's answer as a set, when the index serves the predicate and its
// answer is not much larger than the nodes to test: building a set of a
// large share of a collection costs more than reading the few candidates'
// values, and both routes give the same answer.
std::optional<absl::flat_hash_set<uint64_t>> index_answer(const BtreeIndex& index, const DestWhere& w,
                                                          size_t candidates) {
  size_t total = 0;
  if (!walk_index_answer(index, w, [&](const core::NodeIdList& ids) { total += ids.size(); })) return std::nullopt;
  if (total > 64 * std::max<size_t>(candidates, 1)) return std::nullopt;
  absl::flat_hash_set<uint64_t> ids;
  ids.reserve(total);
  InterruptPoll poll;
  walk_index_answer(index, w, [&](const core::NodeIdList& list) {
    for (uint64_t id : list) {
      poll.step();
      ids.insert(id);
    }
  });
  return ids;
}

struct IndexedPredicate {
  const DestWhere* w;
  std::optional<absl::flat_hash_set<uint64_t>> ids;  // none: tested by value
  SharedName collection;                             // the index's collection
};

// One literal predicate over a set of distinct nodes, and the node whose
// collection chooses the B-tree index that may answer it.
struct NodeTest {
  const DestWhere* w;
  absl::flat_hash_set<uint64_t> nodes;
  uint64_t representative = 0;
};

// The nodes of each test that pass its predicate: from the collection's
// B-tree index where it answers exactly (for the nodes of that collection),
// by the value test on fields read once per node otherwise. With `loaded`,
// the fields read (the tests' and `extra_fields`) are handed back.
std::vector<absl::flat_hash_set<uint64_t>> decide_node_tests(const core::ReadView& db, std::span<const NodeTest> tests,
                                                            std::span<const std::string> extra_fields,
                                                            NodeValues* loaded) {
  std::vector<std::string> fields;
  std::vector<IndexedPredicate> preds;
  for (const NodeTest& t : tests) {
    const DestWhere& w = *t.w;
    if (std::find(fields.begin(), fields.end(), w.field) == fields.end()) fields.push_back(w.field);
    IndexedPredicate p{&w, std::nullopt, SharedName()};
    // Decided here, not in the plan: the index is the one of the collection
    // the walk's nodes turned out to lie in, which the data decides.
    const NodeData* nd = t.representative ? db.node_data(t.representative) : nullptr;
    if (nd && !nd->collection.empty()) {
      const std::string& coll = nd->collection;
      const BtreeIndex* index = db.field_index(seahash(std::string_view(coll)), w.field);
      if (index && road_allowed(db, Road::kIndexWhere)) {
        p.ids = index_answer(*index, w, t.nodes.size());
        p.collection = nd->collection;
      }
    }
    preds.push_back(std::move(p));
  }
  for (const std::string& f : extra_fields)
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  // A node outside the index's collection is not in the index and is tested
  // by value like any predicate without an index.
  auto by_index = [&](const IndexedPredicate& p, uint64_t n) {
    if (!p.ids) return false;
    const NodeData* nd = db.node_data(n);
    return nd && nd->collection == p.collection;
  };
  std::vector<uint64_t> load;
  absl::flat_hash_set<uint64_t> loading;
  InterruptPoll poll;
  for (size_t k = 0; k < preds.size(); ++k)
    for (uint64_t n : tests[k].nodes) {
      poll.step();
      if (!by_index(preds[k], n) && loading.insert(n).second) load.push_back(n);
    }
  NodeValues values = load.empty() ? NodeValues() : load_node_fields(db, std::move(load), fields);
  FreeAsideOnStop values_aside(values);
  std::vector<absl::flat_hash_set<uint64_t>> passing(preds.size());
  for (size_t k = 0; k < preds.size(); ++k) {
    const IndexedPredicate& p = preds[k];
    for (uint64_t n : tests[k].nodes) {
      poll.step();
      bool pass;
      if (by_index(p, n)) {
        pass = p.ids->contains(n);
      } else {
        auto it = values.find(n);
        pass = it != values.end() && value_passes(*p.w, &it->second);
      }
      if (pass) passing[k].insert(n);
    }
  }
  if (loaded) {
    *loaded = std::move(values);
  } else {
    // A field of every node tested: freed with polls between pieces.
    free_map_in_pieces(values);
  }
  return passing;
}

}  // namespace

RawPaths filter_raw_by_dest_where(const core::ReadView& db, RawPaths paths, std::span<const DestWhere> where,
                                  const DestVarIndex& dest_var_index, std::span<const std::string> extra_fields,
                                  NodeValues* loaded) {
  std::vector<NodeTest> tests;
  std::vector<size_t> hops;
  for (const DestWhere& w : where) {
    auto pos = dest_var_index.find(w.var);
    if (pos == dest_var_index.end() || !std::holds_alternative<WhereValue::Lit>(w.val.v)) continue;
    if (pos->second >= paths.hops()) continue;
    NodeTest t{&w, {}, 0};
    // Each predicate is decided once per distinct node; paths then keep or
    // drop by lookups.
    InterruptPoll poll;
    for (size_t i = 0; i < paths.size(); ++i) {
      poll.step();
      t.nodes.insert(paths.hop_dests(i)[pos->second]);
    }
    if (!paths.empty()) t.representative = paths.hop_dests(0)[pos->second];
    tests.push_back(std::move(t));
    hops.push_back(pos->second);
  }
  if (tests.empty() || paths.empty()) return paths;
  const auto passing = decide_node_tests(db, tests, extra_fields, loaded);
  paths.retain([&](size_t i) {
    const auto dests = paths.hop_dests(i);
    for (size_t k = 0; k < tests.size(); ++k)
      if (!passing[k].contains(dests[hops[k]])) return false;
    return true;
  });
  return paths;
}

std::vector<uint64_t> filter_nodes_by_where(const core::ReadView& db, std::vector<uint64_t> ids,
                                            std::span<const DestWhere* const> where,
                                            std::span<const std::string> extra_fields, NodeValues* loaded) {
  std::vector<NodeTest> tests;
  InterruptPoll poll;
  for (const DestWhere* w : where) {
    if (!std::holds_alternative<WhereValue::Lit>(w->val.v)) continue;
    NodeTest t{w, {}, ids.empty() ? 0 : ids.front()};
    t.nodes.reserve(ids.size());
    for (uint64_t id : ids) {
      poll.step();
      t.nodes.insert(id);
    }
    tests.push_back(std::move(t));
  }
  if (tests.empty() || ids.empty()) return ids;
  const auto passing = decide_node_tests(db, tests, extra_fields, loaded);
  std::erase_if(ids, [&](uint64_t id) {
    poll.step();
    for (const auto& p : passing)
      if (!p.contains(id)) return true;
    return false;
  });
  return ids;
}

std::vector<uint64_t> filter_nodes_by_where(const core::ReadView& db, std::vector<uint64_t> ids,
                                            std::span<const DestWhere> where) {
  absl::InlinedVector<const DestWhere*, 4> conds;
  for (const DestWhere& w : where) conds.push_back(&w);
  return filter_nodes_by_where(db, std::move(ids), std::span<const DestWhere* const>(conds.data(), conds.size()));
}

// ---- function filters -------------------------------------------------------------------

double haversine_km(double lat1, double lon1, double lat2, double lon2) {
  constexpr double kRad = 0.017453292519943295;
  const double p1 = lat1 * kRad, p2 = lat2 * kRad;
  const double dp = (lat1 - lat2) * kRad, dl = (lon1 - lon2) * kRad;
  const double s1 = std::sin(dp / 2), s2 = std::sin(dl / 2);
  const double a = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  return 2 * 6371 * std::asin(std::sqrt(a));
}

void check_func_filter_indexes(const core::ReadView& db, std::span<const MatchFuncFilter> filters) {
  for (const MatchFuncFilter& f : filters)
    if (const auto* b = std::get_if<MatchFuncFilter::Bm25>(&f.v)) require_bm25_index(db, b->field);
}

Bm25Scores build_bm25_filter_scores(const core::ReadView& db, std::span<const MatchFuncFilter> filters) {
  Bm25Scores out;
  for (const MatchFuncFilter& f : filters) {
    const auto* b = std::get_if<MatchFuncFilter::Bm25>(&f.v);
    if (!b) continue;
    auto [slot, fresh] = out.try_emplace({b->field, b->query});
    if (!fresh) continue;
    const bm25::index::Bm25Index* index = db.bm25_index(b->field);
    if (!index) continue;
    // Every match: a filter that kept only the best ranked would drop the
    // rest of the documents above the threshold.
    for (const auto& hit : index->matches(b->query)) slot->second.emplace(hit.id, hit.score);
  }
  return out;
}

bool node_passes_func_filters(const core::ReadView& db, uint64_t id, std::span<const MatchFuncFilter> filters,
                              const Bm25Scores& scores) {
  for (const MatchFuncFilter& f : filters) {
    if (const auto* g = std::get_if<MatchFuncFilter::StDWithin>(&f.v)) {
      const NodeData* nd = id == 0 ? nullptr : db.node_data(id);
      if (!nd) return false;
      // The node's summary answers when it is of the named member;
      // otherwise the member's own geometry is measured.
      std::optional<geo::Point> at;
      if (db.summaries_are_of(g->field)) {
        if (nd->spatial_meta) at = geo::Point{nd->spatial_meta->centroid_lat, nd->spatial_meta->centroid_lon};
      } else if (const std::optional<json::Value> payload = db.get_payload(id)) {
        at = geo::extract_centroid(*payload, g->field);
      }
      if (!at || !(g->km >= haversine_km(g->lat, g->lon, at->lat, at->lon))) return false;
      continue;
    }
    const auto& b = std::get<MatchFuncFilter::Bm25>(f.v);
    double score = 0.0;
    if (auto m = scores.find({b.field, b.query}); m != scores.end())
      if (auto s = m->second.find(id); s != m->second.end()) score = s->second;
    bool pass;
    switch (b.op) {
      case CmpOp::Eq: pass = score == b.threshold; break;
      case CmpOp::Neq: pass = !(score == b.threshold); break;
      case CmpOp::Lt: pass = score < b.threshold; break;
      case CmpOp::Gt: pass = score > b.threshold; break;
      case CmpOp::Lte: pass = score <= b.threshold; break;
      case CmpOp::Gte: pass = score >= b.threshold; break;
      default: pass = false; break;
    }
    if (!pass) return false;
  }
  return true;
}

std::optional<std::string_view> func_filter_var(const MatchFuncFilter& f) {
  return std::visit([](const auto& x) -> std::optional<std::string_view> { return x.var; }, f.v);
}

RawPaths filter_raw_by_func_filters(RawPaths paths, std::span<const MatchFuncFilter> filters,
                                    const Bm25Scores& scores, const core::ReadView& db, const DestVarIndex& dest_var_index) {
  if (filters.empty()) return paths;
  // Each filter tests the node of the variable it names: a hop destination,
  // else the start (the caller has the start's own filters applied to the
  // start nodes already, or names no start variable), else the last node.
  std::vector<int64_t> hop_of(filters.size(), -1);
  for (size_t k = 0; k < filters.size(); ++k) {
    const std::optional<std::string_view> var = func_filter_var(filters[k]);
    if (!var) {
      hop_of[k] = static_cast<int64_t>(paths.hops()) - 1;
    } else if (auto pos = dest_var_index.find(*var); pos != dest_var_index.end()) {
      hop_of[k] = static_cast<int64_t>(pos->second);
    }
  }
  paths.retain([&](size_t i) {
    for (size_t k = 0; k < filters.size(); ++k) {
      const uint64_t node = hop_of[k] < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(hop_of[k])];
      if (!node_passes_func_filters(db, node, filters.subspan(k, 1), scores)) return false;
    }
    return true;
  });
  return paths;
}

// ---- counts ----------------------------------------------------------------------------

json::Value path_count_value(uint64_t count) {
  if (count == UINT64_MAX)
    throw QueryRefused(path_count_message());
  return json::Value(count);
}

absl::flat_hash_map<uint64_t, uint64_t> collect_final_dest_counts(const core::ReadView& db,
                                                                  std::span<const uint64_t> start_ids,
                                                                  std::span<const HopSpec> hops,
                                                                  std::vector<uint64_t>* first_seen,
                                                                  uint64_t* total) {
  absl::flat_hash_map<uint64_t, uint64_t> counts;
  if (first_seen) first_seen->clear();
  if (total) *total = 0;
  if (start_ids.empty() || hops.empty()) return counts;
  auto add = [](uint64_t& slot, uint64_t c) { slot = slot > UINT64_MAX - c ? UINT64_MAX : slot + c; };
  InterruptPoll poll;
  // With `first_seen`, each level's nodes are also listed in the order of
  // their first walks among the paths as the walk that lists them orders
  // them: by the place of the walk it extends, then by the edge's place in
  // the adjacency list; a hop's ends by depth first. Visiting a level's nodes
  // in that order and its edges in adjacency order meets every node first on
  // its first walk, so the order costs a list, not a sort.
  const bool ranked = first_seen != nullptr;
  std::vector<uint64_t> order;
  for (uint64_t id : start_ids) {
    poll.step();
    if (!db.node_data(id)) continue;
    if (counts.try_emplace(id, 1).second && ranked) order.push_back(id);
  }
  for (const HopSpec& hop : hops) {
    // A pattern may have up to the hop limit of hops: the caller may stop
    // the count between any two.
    if (&hop != &hops.front()) check_interrupt();
    const std::optional<SharedName> label = hop_label(hop);
    // The last hop's ends, when only their sum is asked for, are added up
    // level by level instead of being gathered in a map of their own.
    const bool summing = total && &hop == &hops.back();
    absl::flat_hash_map<uint64_t, uint64_t> frontier = std::move(counts), result;
    std::vector<uint64_t> frontier_order = std::move(order), result_order;
    for (uint32_t d = 1; d <= hop.max_depth && !frontier.empty(); ++d) {
      absl::flat_hash_map<uint64_t, uint64_t> next;
      std::vector<uint64_t> next_order;
      // The sizing pass looks up as many lists as the walk below, which
      // polls for each: it needs no polls of its own.
      size_t edges = 0;
      for (const auto& [node, c] : frontier)
        if (const auto* adj = hop.backward ? db.rev_edges(node) : db.fwd_edges(node)) edges += adj->size();
      next.reserve(std::min<size_t>(edges, 1 << 20));
      // Calls `take` with the peer of each edge of the hop's type leaving
      // `node` in the hop's direction.
      auto each_peer = [&](uint64_t node, auto&& take) {
        poll.step();
        const auto* adj = hop.backward ? db.rev_edges(node) : db.fwd_edges(node);
        if (!adj) return;
        const uint64_t type = hop.type_hash;
        for (const AdjEntry& e : *adj)
          if (type == 0 || e.edge_type == type) take(e.peer);
      };
      if (ranked) {
        for (uint64_t node : frontier_order) {
          const uint64_t c = frontier.at(node);
          each_peer(node, [&](uint64_t peer) {
            auto [slot, fresh] = next.try_emplace(peer, 0);
            if (fresh) next_order.push_back(peer);
            add(slot->second, c);
          });
        }
      } else {
        for (const auto& [node, count] : frontier) {
          const uint64_t c = count;  // a lambda may not take a structured binding (clang)
          each_peer(node, [&](uint64_t peer) { add(next[peer], c); });
        }
      }
      // An edge whose other end has no node is never followed: such ends are
      // dropped once per level rather than looked up once per edge.
      const bool ends_here = d >= hop.min_depth;
      absl::erase_if(next, [&](const auto& entry) {
        poll.step();
        const NodeData* nd = db.node_data(entry.first);
        if (!nd) return true;
        if (summing && ends_here && label_admits(label, *nd)) add(*total, entry.second);
        return false;
      });
      if (ranked && next_order.size() != next.size())
        std::erase_if(next_order, [&](uint64_t node) { return !next.contains(node); });
      // Walks go on through any node; those ending here count only where the
      // destination's label admits them (summed above when summing).
      if (ends_here && !summing) {
        if (result.empty() && d == hop.max_depth) {
          result = std::move(next);
          result_order = std::move(next_order);
          if (label) {
            absl::erase_if(result, [&](const auto& entry) {
              poll.step();
              return !label_admits(label, *db.node_data(entry.first));
            });
            if (ranked && result_order.size() != result.size())
              std::erase_if(result_order, [&](uint64_t node) { return !result.contains(node); });
          }
          break;
        }
        auto reach = [&](uint64_t node, uint64_t c) {
          poll.step();
          if (label && !label_admits(label, *db.node_data(node))) return;
          auto [slot, fresh] = result.try_emplace(node, 0);
          if (fresh && ranked) result_order.push_back(node);
          add(slot->second, c);
        };
        if (ranked) {
          for (uint64_t node : next_order) reach(node, next.at(node));
        } else {
          for (const auto& [node, c] : next) reach(node, c);
        }
      }
      frontier = std::move(next);
      frontier_order = std::move(next_order);
    }
    counts = std::move(result);
    order = std::move(result_order);
  }
  if (ranked) *first_seen = std::move(order);
  return counts;
}

namespace {

const json::Value* value_of(const NodeValues& values, uint64_t id) {
  auto it = values.find(id);
  return it == values.end() ? nullptr : &it->second;
}

}  // namespace

void retain_dest_counts_by_where(absl::flat_hash_map<uint64_t, uint64_t>& dest_counts,
                                 std::span<const DestWhere> where, const DestVarIndex& dest_var_index,
                                 const NodeValues& node_values) {
  InterruptPoll poll;
  absl::erase_if(dest_counts, [&](const auto& entry) {
    poll.step();
    for (const DestWhere& w : where) {
      if (!std::holds_alternative<WhereValue::Lit>(w.val.v) || !dest_var_index.contains(w.var)) continue;
      if (!value_passes(w, value_of(node_values, entry.first))) return true;
    }
    return false;
  });
}

TupleKey tuple_key(const RawPaths& paths, size_t i) {
  const std::span<const uint64_t> d = paths.hop_dests(i);
  return TupleKey{i, absl::HashOf(absl::MakeConstSpan(d.data(), d.size()))};
}

void retain_tuple_counts_by_where(TupleCounts& tuple_counts, const RawPaths& paths, std::span<const DestWhere> where,
                                  const DestVarIndex& dest_var_index, const NodeValues& node_values) {
  InterruptPoll poll;
  absl::erase_if(tuple_counts, [&](const auto& entry) {
    poll.step();
    const std::span<const uint64_t> tuple = paths.hop_dests(entry.first.first);
    for (const DestWhere& w : where) {
      if (!std::holds_alternative<WhereValue::Lit>(w.val.v)) continue;
      auto pos = dest_var_index.find(w.var);
      if (pos == dest_var_index.end()) continue;
      const uint64_t id = pos->second < tuple.size() ? tuple[pos->second] : 0;
      if (!value_passes(w, value_of(node_values, id))) return true;
    }
    return false;
  });
}

absl::flat_hash_set<uint64_t> tuple_key_node_ids(const TupleCounts& tuple_counts, const RawPaths& paths,
                                                 const NodeValues* node_values) {
  absl::flat_hash_set<uint64_t> out;
  InterruptPoll poll;
  for (const auto& [key, count] : tuple_counts) {
    poll.step();
    for (uint64_t id : paths.hop_dests(key.first))
      if (!node_values || !node_values->contains(id)) out.insert(id);
  }
  return out;
}

}  // namespace morvane::query
