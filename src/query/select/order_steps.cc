// ORDER BY payload fields, ORDER BY vector distance and ORDER BY a score
// expression.
//
// A sort on one field with a B-tree index of the collection in scope takes
// the order from the index (and stops once a following LIMIT's page is
// full); it does so only when every candidate belongs to that collection, so
// that the index knows them all, and they come in member order, the order
// the index keeps ties in; it lists the candidates the index has
// no key for (arrays, objects) after the keyed ones. Any other sort reads
// the key values of each candidate and sorts stably by the value order,
// keeping only the page a following LIMIT needs.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <cmath>

#include "bm25/index.h"
#include "common/interrupt.h"
#include "common/json_splice.h"
#include "core/index_parts.h"
#include "core/key_ranges.h"
#include "core/read_view.h"
#include "query/plan/field_names.h"
#include "query/plan/roads.h"
#include "query/plan/value_rules.h"
#include "query/select/execute.h"
#include "query/select/index_steps.h"
#include "query/select/plain_choice.h"
#include "query/read/score.h"
#include "query/select/step_handlers.h"
#include "query/read/stored_fields.h"
#include "query/select/vector_scan.h"
#include "storage/vecstore.h"

namespace morvane::query {
namespace {

constexpr size_t kBatchMin = 64;

// Whether every candidate is a member of the collection and they come in
// member order. The index gives the ids of one key in member order: the
// ties of a stable sort of a list in another order (nearest first, say)
// would come out otherwise.
bool members_in_order(const core::ReadView& db, uint64_t cid, const std::vector<uint64_t>& list) {
  std::vector<size_t> places;
  db.member_places(cid, list, places);
  InterruptPoll poll;
  for (size_t i = 0; i < places.size(); ++i) {
    poll.step();
    if (places[i] == core::ReadView::kNoPlace || (i > 0 && places[i - 1] >= places[i])) return false;
  }
  return true;
}

// Calls `take` with the ids of each run of keys equal in value in `range`
// (which starts and ends between runs), run by run in the given direction,
// while it returns true; returns whether it always did. Keys equal in value
// (3 and 3.0, -0.0 and 0) are one value: a run of several gives its ids in
// member order, as a stable sort by value keeps ties.
template <typename Take>
bool walk_by_value(const core::ReadView& db, uint64_t cid, core::KeyRange range, bool ascending, const Take& take) {
  std::vector<uint64_t> ids;
  std::vector<size_t> places;
  std::vector<std::pair<size_t, uint64_t>> merged;
  InterruptPoll poll;
  auto run = [&](BtreeIndex::const_iterator first, BtreeIndex::const_iterator last) {
    poll.step();
    if (std::next(first) == last) return take(first->second);
    ids.clear();
    for (auto it = first; it != last; ++it) ids.insert(ids.end(), it->second.begin(), it->second.end());
    db.member_places(cid, ids, places);
    merged.clear();
    for (size_t i = 0; i < ids.size(); ++i) merged.emplace_back(places[i], ids[i]);
    std::sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) {
      poll.step();
      return a < b;
    });
    ids.clear();
    for (const auto& [at, id] : merged) ids.push_back(id);
    return take(ids);
  };
  auto same = [](BtreeIndex::const_iterator a, BtreeIndex::const_iterator b) {
    return compare_value(a->first, b->first) == 0;
  };
  if (ascending) {
    for (auto it = range.first; it != range.second;) {
      auto last = std::next(it);
      while (last != range.second && same(it, last)) ++last;
      if (!run(it, last)) return false;
      it = last;
    }
  } else {
    for (auto it = range.second; it != range.first;) {
      auto first = std::prev(it);
      while (first != range.first && same(std::prev(first), first)) --first;
      if (!run(first, it)) return false;
      it = first;
    }
  }
  return true;
}

// Keys equal in value (3 and 3.0, -0.0 and 0) form one run; the candidates
// of a run of several keys come in list order, as a stable sort by value
// leaves them.
void sort_by_index(const BtreeIndex& ix, bool ascending, std::optional<size_t> limit, std::vector<uint64_t>& list) {
  absl::flat_hash_map<uint64_t, uint32_t> pending;
  pending.reserve(list.size());
  InterruptPoll poll;
  for (size_t i = 0; i < list.size(); ++i) {
    poll.step();
    pending.try_emplace(list[i], static_cast<uint32_t>(i));
  }
  const size_t cap = limit.value_or(SIZE_MAX);
  std::vector<uint64_t> out;
  std::vector<std::pair<uint32_t, uint64_t>> run;
  auto take_run = [&](auto first, auto last) {
    // One key: its ids in the key list's order, which is member order as
    // the scan without the index meets them.
    if (std::next(first) == last) {
      for (uint64_t id : first->second) {
        poll.step();
        if (out.size() >= cap || pending.empty()) return false;
        if (pending.erase(id)) out.push_back(id);
      }
      return out.size() < cap && !pending.empty();
    }
    run.clear();
    for (auto it = first; it != last && !pending.empty(); ++it)
      for (uint64_t id : it->second) {
        poll.step();
        if (auto p = pending.find(id); p != pending.end()) {
          run.emplace_back(p->second, id);
          pending.erase(p);
        }
      }
    std::sort(run.begin(), run.end(), [&](const auto& a, const auto& b) {
      poll.step();
      return a < b;
    });
    for (const auto& [pos, id] : run) {
      if (out.size() >= cap) return false;
      out.push_back(id);
    }
    return out.size() < cap && !pending.empty();
  };
  bool open = cap > 0 && !pending.empty();
  if (ascending) {
    for (auto it = ix.begin(); open && it != ix.end();) {
      poll.step();
      const auto last = ix.upper_bound(core::ValueBound{it->first, true});
      open = take_run(it, last);
      it = last;
    }
  } else {
    for (auto it = ix.end(); open && it != ix.begin();) {
      poll.step();
      const auto first = ix.lower_bound(core::ValueBound{std::prev(it)->first, false});
      open = take_run(first, it);
      it = first;
    }
  }
  // Candidates without a key come last, in list order.
  for (uint64_t id : list) {
    poll.step();
    if (out.size() >= cap || pending.empty()) break;
    if (pending.erase(id)) out.push_back(id);
  }
  list = std::move(out);
}


// Puts `list` in the order `before` gives its positions `order`; with a
// limit below the count only that many first ones are sorted and kept.
template <typename Before>
void reorder(std::vector<uint32_t>& order, std::optional<size_t> limit, const Before& before,
             std::vector<uint64_t>& list) {
  InterruptPoll poll;
  auto polled = [&](uint32_t a, uint32_t b) {
    poll.step();
    return before(a, b);
  };
  if (limit && *limit < order.size()) {
    std::partial_sort(order.begin(), order.begin() + static_cast<ptrdiff_t>(*limit), order.end(), polled);
    order.resize(*limit);
  } else {
    std::sort(order.begin(), order.end(), polled);
  }
  std::vector<uint64_t> out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(list[i]);
  list = std::move(out);
}

// Steps that leave the candidate list as it is: they shape rows.
bool shapes_rows(const Step& s) {
  return s.get_if<Step::ScoreProject>() || s.get_if<Step::GroupBy>() || s.get_if<Step::Having>() ||
         s.get_if<Step::Distinct>() || s.get_if<Step::Select>();
}

// The key range a bound step selects on `field`'s index (numbers for a
// number bound, strings for a string bound); none for any other step.
std::optional<core::KeyRange> bound_range(const Step& s, const std::string& field, const BtreeIndex& ix) {
  auto on = [&](const std::string& f) { return f == field; };
  if (const auto* x = s.get_if<Step::WhereGt>(); x && on(x->field))
    return core::bounded_range(ix, &x->value, false, nullptr, false);
  if (const auto* x = s.get_if<Step::WhereGte>(); x && on(x->field))
    return core::bounded_range(ix, &x->value, true, nullptr, false);
  if (const auto* x = s.get_if<Step::WhereLt>(); x && on(x->field))
    return core::bounded_range(ix, nullptr, false, &x->value, false);
  if (const auto* x = s.get_if<Step::WhereLte>(); x && on(x->field))
    return core::bounded_range(ix, nullptr, false, &x->value, true);
  if (const auto* x = s.get_if<Step::WhereBetween>(); x && on(x->field))
    return core::bounded_range(ix, &x->low, true, &x->high, true);
  return std::nullopt;
}

// The keys two ranges of one index have in common.
core::KeyRange intersect(const BtreeIndex& ix, core::KeyRange a, core::KeyRange b) {
  // Whether iterator x stands before y (the end after every key).
  auto before = [&](BtreeIndex::const_iterator x, BtreeIndex::const_iterator y) {
    if (x == ix.end()) return false;
    return y == ix.end() || x->first < y->first;
  };
  const auto first = before(a.first, b.first) ? b.first : a.first;
  const auto last = before(a.second, b.second) ? a.second : b.second;
  if (!before(first, last)) return {ix.end(), ix.end()};
  return {first, last};
}

}  // namespace

std::optional<OrderedRoad> ordered_index_road(const core::ReadView& db, uint64_t cid, std::span<const Step> rest) {
  size_t pos = 0;
  for (; pos < rest.size() && !rest[pos].get_if<Step::Sort>(); ++pos)
    if (!ChunkFilter::handles(rest[pos]) && !shapes_rows(rest[pos])) return std::nullopt;
  if (pos == rest.size()) return std::nullopt;
  const Step::Sort& sort = *rest[pos].get_if<Step::Sort>();
  if (sort.keys.size() != 1 || !sort.keys[0].first.simple) return std::nullopt;
  const std::string& field = sort.keys[0].first.name;
  const BtreeIndex* ix = db.field_index(cid, field);
  if (!ix) return std::nullopt;
  // A condition on another field that seeds the scan from its own index
  // names fewer candidates than a walk of this one would read.
  if (const auto k = btree_seed_step(db, cid, rest); k && !bound_range(rest[*k], field, *ix)) return std::nullopt;
  OrderedRoad road{pos, field, push_down_limit(rest.subspan(pos + 1)), {}, {}};
  bool filtered = false;
  for (size_t k = 0; k < pos; ++k) {
    if (shapes_rows(rest[k])) continue;
    road.consumed.push_back(k);
    const bool bound = bound_range(rest[k], field, *ix).has_value();
    road.bounds.push_back(bound);
    filtered = filtered || !bound;
  }
  // Without a page to fill, filtering the members in their order reads the
  // records more nearly in place.
  if (filtered && !road.limit) return std::nullopt;
  road.consumed.push_back(pos);
  return road;
}

std::vector<uint64_t> ordered_index_walk(const core::ReadView& db, uint64_t cid, std::span<const Step> rest,
                                         const OrderedRoad& walk, absl::FunctionRef<StepRoad(size_t)> road_of) {
  const Step::Sort& sort = *rest[walk.sort].get_if<Step::Sort>();
  const std::string& field = walk.field;
  const BtreeIndex* ix = db.field_index(cid, field);
  const std::optional<size_t> limit = walk.limit;

  std::vector<uint64_t> ids;
  core::KeyRange range{ix->begin(), ix->end()};
  bool bounded = false;
  std::vector<ChunkFilter> filters;
  for (size_t j = 0; j + 1 < walk.consumed.size(); ++j) {
    const size_t k = walk.consumed[j];
    if (walk.bounds[j]) {
      range = intersect(*ix, range, *bound_range(rest[k], field, *ix));
      bounded = true;
    } else {
      filters.emplace_back(StepContext{db, cid, true, rest.subspan(k + 1), road_of(k)}, rest[k]);
    }
  }

  const size_t cap = limit.value_or(SIZE_MAX);
  std::vector<uint64_t>& out = ids;
  std::vector<uint64_t> chunk, kept;
  // Candidates go through the filters in pieces that double in size, so a
  // page filled early reads few records and one filled late reads each
  // record once.
  size_t piece = filters.empty() ? cap : std::max<size_t>(2 * cap, 64);
  auto flush = [&] {
    for (const ChunkFilter& f : filters) {
      if (chunk.empty()) break;
      f.apply(chunk, kept);
      chunk.swap(kept);
    }
    for (uint64_t id : chunk) {
      if (out.size() >= cap) break;
      out.push_back(id);
    }
    chunk.clear();
    piece = std::min<size_t>(piece, SIZE_MAX / 2) * 2;
    piece = std::min<size_t>(piece, size_t{1} << 16);
    return out.size() < cap;
  };
  auto offer = [&](std::span<const uint64_t> ids) {
    for (uint64_t id : ids) {
      chunk.push_back(id);
      if (chunk.size() >= piece && !flush()) return false;
    }
    return true;
  };
  bool open = cap > 0 && walk_by_value(db, cid, range, sort.keys[0].second, offer);
  const std::vector<uint64_t>* members = db.collection_members(cid);
  if (open) open = flush();
  // Members whose field holds an array or an object have no key; they come
  // after every keyed member, in member order (a range never holds them).
  if (open && !bounded && members) {
    InterruptPoll poll;
    const size_t keyed = ix->tally().ids;
    if (keyed < members->size()) {
      absl::flat_hash_set<uint64_t> listed;
      listed.reserve(keyed);
      for (const auto& [key, ids] : *ix)
        for (uint64_t id : ids) {
          poll.step();
          listed.insert(id);
        }
      std::vector<uint64_t> unkeyed;
      for (uint64_t id : *members) {
        poll.step();
        if (!listed.contains(id) && db.node_data(id)) unkeyed.push_back(id);
      }
      if (offer(unkeyed)) flush();
    }
  }
  return ids;
}

void sort_fields(const StepContext& cx, const Step::Sort& step, std::vector<uint64_t>& list) {
  if (list.empty() || step.keys.empty()) return;
  const std::optional<size_t> limit = push_down_limit(cx.rest);
  if (step.keys.size() == 1 && cx.scope && step.keys[0].first.simple) {
    const BtreeIndex* ix = cx.db.field_index(*cx.scope, step.keys[0].first.name);
    if (cx.road == StepRoad::kSortFromIndex && ix && members_in_order(cx.db, *cx.scope, list)) {
      note_roads(cx.db, road_bit(Road::kSortFromIndex));
      sort_by_index(*ix, step.keys[0].second, limit, list);
      return;
    }
  }
  const size_t k = step.keys.size();
  const bool simple = std::all_of(step.keys.begin(), step.keys.end(), [](const auto& key) { return key.first.simple; });
  std::vector<std::string> names;
  if (simple)
    for (const auto& [name, asc] : step.keys) names.push_back(name.name);
  // Key values of candidate i at keys[i * k + j].
  std::vector<std::optional<json::Value>> keys(list.size() * k);
  auto fill = [&](size_t i, const std::map<std::string, json::Value>& found) {
    for (size_t j = 0; j < k; ++j)
      if (auto it = found.find(names[j]); it != found.end()) keys[i * k + j] = it->second;
  };
  InterruptPoll poll;
  json::QuickSearchTrial search;
  if (simple && list.size() >= kBatchMin) {
    const RecordBatch batch(cx.db, list);
    for (size_t i = 0; i < list.size(); ++i) {
      poll.step();
      const auto record = batch.at(i);
      if (!record) continue;
      if (k == 1) {
        keys[i] = record_field(cx.db, *record, names[0], &search);
      } else {
        fill(i, record_fields(cx.db, *record, names));
      }
    }
  } else if (simple) {
    for (size_t i = 0; i < list.size(); ++i) {
      node_members(cx.db, list[i], names, std::span<std::optional<json::Value>>(keys).subspan(i * k, k));
    }
  }
  if (simple) {
    // A key the node keeps as a vector is read from its vector store.
    VectorMembers vectors(cx.db, names);
    if (vectors.any())
      for (size_t i = 0; i < list.size(); ++i)
        for (size_t j = 0; j < k; ++j)
          if (auto v = vectors.get(list[i], j)) keys[i * k + j] = std::move(*v);
  } else {
    for (size_t i = 0; i < list.size(); ++i)
      if (auto payload = shown_payload(cx.db, list[i]))
        for (size_t j = 0; j < k; ++j) keys[i * k + j] = step.keys[j].first.eval(*payload);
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
      const int c = plain_order(x ? &*x : nullptr, y ? &*y : nullptr, step.keys[j].second);
      if (c != 0) return c < 0;
    }
    return a < b;
  };
  reorder(order, limit, before, list);
}

void sort_by_vector(const StepContext& cx, const Step::SortByVector& step, std::vector<uint64_t>& list) {
  const storage::vecstore::VectorStore* store = cx.db.vector_store(step.field);
  if (!store) return;
  order_by_distance(*store, step.query, step.metric, push_down_limit(cx.rest), list);
}

// Members of `list` outside `scored`, in list order, after the page's
// matches until the page holds `limit`: they score 0.
void fill_with_unscored(std::vector<uint64_t>& out, size_t limit, std::span<const uint64_t> list,
                        const std::vector<uint64_t>& scored) {
  if (out.size() >= limit) return;
  const absl::flat_hash_set<uint64_t> held(scored.begin(), scored.end());
  for (uint64_t id : list) {
    if (out.size() >= limit) break;
    if (!held.contains(id)) out.push_back(id);
  }
}

// The first `limit` of `list` by one score map, highest first, ties in list
// order, where members the map leaves out score 0. When every score in the
// map is above 0, the page is the best of the few members the map holds,
// then the rest of the list in order: the list is only sifted for them (a
// bit filter turns most ids away), never scored and sorted whole. False,
// leaving the list alone, when some score is 0, negative or NaN.
bool top_scored(const absl::flat_hash_map<uint64_t, double>* scores, size_t limit, std::vector<uint64_t>& list) {
  std::vector<uint64_t> scored_ids;
  if (scores) {
    scored_ids.reserve(scores->size());
    for (const auto& [id, score] : *scores) {
      if (!(score > 0.0)) return false;
      scored_ids.push_back(id);
    }
  }
  const IdSet scored(scored_ids);
  std::vector<uint64_t> hits = scored.keep(list);
  auto score_of = [&](uint64_t id) { return scores->find(id)->second; };
  std::vector<std::pair<double, uint32_t>> ranked(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) ranked[i] = {score_of(hits[i]), static_cast<uint32_t>(i)};
  auto before = [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; };
  const size_t take = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(take), ranked.end(), before);
  std::vector<uint64_t> out;
  out.reserve(std::min(limit, list.size()));
  for (size_t i = 0; i < take; ++i) out.push_back(hits[ranked[i].second]);
  fill_with_unscored(out, limit, list, hits);
  list = std::move(out);
  return true;
}

// The same page over the whole member list of collection `cid`, read from
// the index's hits, best first, and the members' places: only the hits
// that can reach the page are placed (those above the page's lowest score,
// and those equal to it, which it orders by place), and the list is read
// only past the last match, when the page reaches members that score 0.
// False when some hit scores 0, below 0 or NaN.
bool top_members_by_bm25(const core::ReadView& db, uint64_t cid, const ScoreExpr::Bm25& term, size_t limit,
                         std::span<const uint64_t> members, std::vector<uint64_t>& out) {
  std::vector<bm25::index::Bm25Hit> hits;
  if (const bm25::index::Bm25Index* ix = db.bm25_index(term.field))
    hits = ix->search(term.query, std::numeric_limits<size_t>::max());
  if (!std::all_of(hits.begin(), hits.end(), [](const auto& h) { return h.score > 0.0; })) return false;
  out.clear();
  if (limit == 0) return true;
  struct Ranked {
    double score;
    size_t place;
    uint64_t id;
  };
  std::vector<Ranked> page;
  std::vector<uint64_t> ids;
  std::vector<size_t> places;
  // The hits come best first, equal scores side by side: once the page
  // holds `limit` members, only members of that last score can still enter.
  std::optional<double> lowest;
  size_t next = 0;
  for (size_t chunk = std::max<size_t>(limit, 16); next < hits.size(); chunk *= 2) {
    const size_t end = std::min(hits.size(), next + chunk);
    ids.clear();
    for (size_t i = next; i < end; ++i) ids.push_back(hits[i].id);
    db.member_places(cid, ids, places);
    for (size_t i = next; i < end; ++i) {
      if (places[i - next] == core::ReadView::kNoPlace) continue;
      if (lowest && hits[i].score != *lowest) {
        next = hits.size();
        break;
      }
      page.push_back({hits[i].score, places[i - next], hits[i].id});
      if (!lowest && page.size() == limit) lowest = hits[i].score;
    }
    next = std::max(next, end);
  }
  std::sort(page.begin(), page.end(), [](const Ranked& a, const Ranked& b) {
    return a.score != b.score ? a.score > b.score : a.place < b.place;
  });
  for (size_t i = 0; i < page.size() && i < limit; ++i) out.push_back(page[i].id);
  if (out.size() < limit) {
    // Every member that matched is on the page.
    std::vector<uint64_t> matched;
    for (const Ranked& r : page) matched.push_back(r.id);
    fill_with_unscored(out, limit, members, matched);
  }
  return true;
}

// ORDER BY a score expression: the score maps for the candidates only, one
// score per candidate, a stable order; NaN scores go last both ways.
void sort_by_expr(const StepContext& cx, const Step::SortByExpr& step, std::span<const uint64_t> in,
                  std::vector<uint64_t>& list) {
  const auto* lone = step.expr.get_if<ScoreExpr::Bm25>();
  const std::optional<size_t> limit = push_down_limit(cx.rest);
  const bool top_page = lone && limit && cx.road == StepRoad::kBm25TopPage;
  if (top_page) note_roads(cx.db, road_bit(Road::kBm25TopPage));
  if (top_page && cx.scope) {
    const std::vector<uint64_t>* members = cx.db.collection_members(*cx.scope);
    if (members && in.data() == members->data() && in.size() == members->size() &&
        top_members_by_bm25(cx.db, *cx.scope, *lone, *limit, in, list))
      return;
  }
  if (in.data() != list.data()) list.assign(in.begin(), in.end());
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
  const absl::flat_hash_map<uint64_t, double>* lone_scores = nullptr;
  if (lone)
    if (const auto it = maps.bm25.find(Bm25KeyView{lone->field, lone->query}); it != maps.bm25.end())
      lone_scores = &it->second;
  if (top_page && top_scored(lone_scores, *limit, list)) return;
  InterruptPoll poll;
  // The best page of a lone SEARCH_SCORE: the words each document holds
  // order documents of different floors, so only those at or above the
  // floor of the page's last document are scored whole; the others keep
  // their floor, which leaves them below the page.
  const auto* search = step.expr.get_if<ScoreExpr::SearchScore>();
  const bool search_page = search && !step.ascending && limit && *limit > 0 && *limit < list.size() &&
                           search::index::deduplicate_tokens(search->query).size() < 499;
  if (search_page) {
    std::vector<double> held;
    for (size_t i = 0; i < list.size(); ++i) {
      poll.step();
      scores[i] = maps.search.score_floor(cx.db, search->query, list[i]);
      if (scores[i] > 0.0) held.push_back(scores[i]);
    }
    double floor = 0.0;
    if (held.size() > *limit) {
      std::nth_element(held.begin(), held.begin() + static_cast<ptrdiff_t>(*limit - 1), held.end(), std::greater<>());
      floor = held[*limit - 1];
    }
    for (size_t i = 0; i < list.size(); ++i) {
      poll.step();
      if (scores[i] > 0.0 && scores[i] >= floor) scores[i] = maps.search.score(cx.db, search->query, list[i]);
    }
  }
  for (size_t i = 0; i < list.size() && !search_page; ++i) {
    poll.step();
    if (lone) {
      scores[i] = 0.0;
      if (lone_scores)
        if (const auto it = lone_scores->find(list[i]); it != lone_scores->end()) scores[i] = it->second;
      continue;
    }
    if (needs_doc) {
      const json::Value doc = shown_payload(cx.db, list[i]).value_or(json::Value());
      scores[i] = eval_score(step.expr, list[i], doc, cx.db, maps);
    } else {
      scores[i] = eval_score(step.expr, list[i], none, cx.db, maps);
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
  reorder(order, limit, before, list);
}

}  // namespace morvane::query
