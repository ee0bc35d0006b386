// SELECT DISTINCT and COUNT(DISTINCT) over what the last node gives: the
// walks replaced by sets of nodes, level by level.

#include "query/graph/match_roads.h"

#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/json_compare.h"
#include "query/graph/node_set.h"
#include "storage/edgestore.h"

namespace morvane::query::match_detail {

// Rows of plain fields of the last node alone, nothing filtered: made
// straight from each node's fields, members in name order. None when the
// statement asks for more.
std::vector<GraphRow> Plan::last_node_fields(std::span<const uint64_t> ids, std::span<const NodeData* const> nodes) const {
  absl::InlinedVector<std::string, 4> fields;
  for (const auto& [item, name] : stmt.returns) {
    const std::string& f = std::get<MatchAggReturn::Field>(item.v).field;
    if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  // Under DISTINCT the rows' values are compared here, as the driver would
  // compare the rows (which all have the same names); hidden items (names
  // that begin with "__") are left to the driver, which ignores them.
  const bool dedupe = stmt.distinct && distinct_done &&
                      std::none_of(stmt.returns.begin(), stmt.returns.end(),
                                   [](const auto& r) { return r.second.starts_with("__"); });
  // Keys counted for COUNT(DISTINCT) are counted by the key rows' walk.
  if (keys) {
    std::vector<GraphRow> out = key_rows(ids, nodes, stmt.returns[0].second, dedupe);
    if (dedupe) *distinct_done = true;
    return out;
  }
  std::vector<size_t> order(stmt.returns.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return stmt.returns[a].second < stmt.returns[b].second; });
  absl::flat_hash_set<std::string> seen;
  std::string key;
  std::vector<GraphRow> out;
  out.reserve(ids.size());
  RowBudget budget(stmt);
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < std::min(kAhead, ids.size()); ++i) prefetch_record(db, *nodes[i]);
  InterruptPoll poll;
  for (size_t i = 0; i < ids.size(); ++i) {
    poll.step();
    if (i + kAhead < ids.size()) prefetch_record(db, *nodes[i + kAhead]);
    const std::optional<json::Value> read = node_fields(db, ids[i], *nodes[i], fields);
    json::Object obj;
    obj.reserve(order.size());
    key.clear();
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [item, name] = stmt.returns[order[k]];
      // Of equal names the last item given wins.
      if (k + 1 < order.size() && stmt.returns[order[k + 1]].second == name) continue;
      const json::Value* m = read ? read->get(std::get<MatchAggReturn::Field>(item.v).field) : nullptr;
      if (dedupe) {
        json::write_value_key(key, m ? *m : json::Value());
        key.push_back('\0');
      }
      obj.push_unsorted(name, m ? *m : json::Value());
    }
    if (dedupe && !seen.insert(key).second) continue;
    json::Value row(std::move(obj));
    budget.add(64 + approx_bytes(row));
    out.push_back(GraphRow{std::move(row), ids[i]});
  }
  if (dedupe) *distinct_done = true;
  return out;
}

namespace {

// A buffer of plain values that grows without filling its new room, for
// lists written once by position and read back in order.
template <typename T>
class Room {
 public:
  // Room for n values from the start, keeping none of the old ones.
  T* fresh(size_t n) {
    if (n > cap_) {
      data_.reset();
      data_.reset(new T[n]);
      cap_ = n;
    }
    return data_.get();
  }
  // Room for n values from the start, keeping the first `kept`.
  T* keep(size_t kept, size_t n) {
    if (n > cap_) {
      const size_t cap = std::max(n, cap_ + cap_ / 2);
      std::unique_ptr<T[]> grown(new T[cap]);
      std::copy_n(data_.get(), kept, grown.get());
      data_ = std::move(grown);
      cap_ = cap;
    }
    return data_.get();
  }
  T* data() const { return data_.get(); }
  // Gives the room back when it grew past `keep` values.
  void trim(size_t keep) {
    if (cap_ > keep) {
      data_.reset();
      cap_ = 0;
    }
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t cap_ = 0;
};

// The distinct walk's working room, kept by each thread from one walk to
// the next so that a short walk asks the allocator for nothing. A walk that
// grew it past kKeep entries gives the excess back at the next walk.
struct WalkRoom {
  static constexpr size_t kKeep = size_t{1} << 12;
  NodeIdSet reached;
  // The peers a level met first, in order.
  Room<uint64_t> fresh;
  // The lists of the level being walked and of the next one.
  Room<const storage::edgestore::AdjList*> lists, next_lists;
  // The nodes the hop ends on, in order, and their entries.
  Room<uint64_t> ends;
  Room<const NodeData*> end_nodes;
  // The entries of the peers a level met first, null for a node gone.
  Room<const NodeData*> found;

  void trim() {
    reached.reset(2 * kKeep);
    fresh.trim(kKeep);
    lists.trim(kKeep);
    next_lists.trim(kKeep);
    ends.trim(kKeep);
    end_nodes.trim(kKeep);
    found.trim(kKeep);
  }
};

// Asks the memory for the head of a list: the lines a short list fills,
// the first few of a longer one, whose rest the hardware's own prefetch
// follows as the walk reads on.
inline void prefetch_list(const storage::edgestore::AdjList& adj) {
  constexpr size_t kLine = 64, kLines = 4;
  const char* p = reinterpret_cast<const char*>(adj.begin());
  const char* end = reinterpret_cast<const char*>(adj.end());
  for (size_t k = 0; k < kLines && p < end; ++k, p += kLine) __builtin_prefetch(p);
}

// Out of line: where it is inlined, every use of the room asks again for
// the thread's copy.
[[gnu::noinline]] WalkRoom& walk_room() {
  thread_local WalkRoom room;
  return room;
}

}  // namespace

// SELECT DISTINCT over what only the last node of each path gives: the
// distinct last nodes, found hop by hop over sets of nodes instead of over
// walks, in the order their first walk would have come.
Plan::WalkEnds Plan::walk_ends(std::span<const uint64_t> start) const {
  WalkRoom& room = walk_room();
  room.trim();
  NodeIdSet& reached = room.reached;
  // Each hop turns an ordered set of nodes (the start, then the previous
  // hop's ends) into the ordered set of nodes it ends on; a variable-length
  // hop walks level by level, each level a set.
  size_t ended_count = 0;
  InterruptPoll poll;
  if (start.size() == 1) {
    if (db.node_data(start[0])) room.ends.fresh(1)[ended_count++] = start[0];
  } else {
    absl::flat_hash_set<uint64_t> seen;
    for (uint64_t id : start) {
      poll.step();
      if (!db.node_data(id) || !seen.insert(id).second) continue;
      room.ends.keep(ended_count, ended_count + 1)[ended_count] = id;
      ++ended_count;
    }
  }
  for (const HopSpec& hop : stmt.hops) {
    // A pattern may have up to the hop limit of hops: the caller may stop
    // the walk between any two.
    check_interrupt();
    const std::optional<SharedName> label = hop_label(hop);
    const bool backward = hop.backward;
    // The first level's lists, from the nodes the hop starts on; those are
    // not needed once their lists are known, and the hop's ends take their
    // place.
    size_t list_count = 0, entries = 0;
    {
      const uint64_t* from = room.ends.data();
      const storage::edgestore::AdjList** lists = room.lists.fresh(ended_count);
      for (size_t i = 0; i < ended_count; ++i) {
        poll.step();
        if (const auto* adj = db.edges_of(from[i], backward)) {
          prefetch_list(*adj);
          lists[list_count++] = adj;
          entries += adj->size();
        }
      }
    }
    ended_count = 0;
    absl::flat_hash_set<uint64_t> ended;
    reached.clear();
    const uint32_t first_kept = std::max<uint32_t>(hop.min_depth, 1);
    // When every level from the first is kept, a node walked on from one
    // level reaches nothing new from a later one: one set over all levels
    // (a breadth-first search) gives the same ends in the same order. A
    // higher lower bound needs each level's own set, since a node met early
    // may end a longer walk.
    const bool once = first_kept == 1;
    for (uint32_t d = 1; d <= hop.max_depth && list_count > 0; ++d) {
      if (!once) reached.clear();
      const bool last_level = d == hop.max_depth;
      // The level's new peers first; their entries are looked up after.
      // The tables' own prefetch is not asked for here: it brings the first
      // slot of the probe, seldom the id's own, and the lines it wastes slow
      // the lookups that follow more than its control bytes speed them.
      reached.reserve(reached.size() + entries);
      uint64_t* const fresh = room.fresh.fresh(entries);
      size_t fresh_count = 0;
      const storage::edgestore::AdjList* const* const lists = room.lists.data();
      for (size_t l = 0; l < list_count; ++l) {
        for (const auto& e : *lists[l]) {
          poll.step();
          if (hop.type_hash != 0 && e.edge_type != hop.type_hash) continue;
          if (!reached.insert(e.peer)) continue;
          fresh[fresh_count++] = e.peer;
        }
      }
      const bool ending = d >= first_kept;
      // The next level's lists are found first, so that their entries are
      // on their way while this level's nodes are looked up; each lookup has
      // a loop of its own, with nothing that waits on one entry before the
      // next lookup starts, so that the misses of many are under way at once.
      const storage::edgestore::AdjList** const next = last_level ? nullptr : room.next_lists.fresh(fresh_count);
      if (!last_level) {
        for (size_t i = 0; i < fresh_count; ++i) {
          poll.step();
          const auto* adj = db.edges_of(fresh[i], backward);
          if (adj) prefetch_list(*adj);
          next[i] = adj;
        }
      }
      const NodeData** const found = room.found.fresh(fresh_count);
      for (size_t i = 0; i < fresh_count; ++i) {
        poll.step();
        found[i] = db.node_entry(fresh[i]);
      }
      // A node gone is walked on from no more.
      list_count = 0;
      entries = 0;
      if (!last_level) {
        for (size_t i = 0; i < fresh_count; ++i) {
          if (next[i] == nullptr || found[i] == nullptr) continue;
          entries += next[i]->size();
          next[list_count++] = next[i];
        }
      }
      if (ending) {
        uint64_t* const ends = room.ends.keep(ended_count, ended_count + fresh_count);
        const NodeData** const end_nodes = room.end_nodes.keep(ended_count, ended_count + fresh_count);
        for (size_t i = 0; i < fresh_count; ++i) {
          const NodeData* nd = found[i];
          // Once, a node is reached only once, so it ends only once.
          if (nd == nullptr || !label_admits(label, *nd) || !(once || ended.insert(fresh[i]).second)) continue;
          // Its rows read past the head of the entry.
          __builtin_prefetch(reinterpret_cast<const char*>(nd) + sizeof(NodeData) - 1);
          ends[ended_count] = fresh[i];
          end_nodes[ended_count++] = nd;
        }
      }
      std::swap(room.lists, room.next_lists);
    }
  }
  return WalkEnds{std::span<const uint64_t>(room.ends.data(), ended_count),
                  std::span<const NodeData* const>(room.end_nodes.data(), ended_count)};
}

// Rows are then built for the distinct last nodes alone, and the driver's
// DISTINCT sees the same rows, first occurrences first, as after listing
// every walk. None when the statement reads anything else of a path.
std::vector<GraphRow> Plan::distinct_destinations(std::span<const uint64_t> start) const {
  const WalkEnds walked = walk_ends(start);
  const std::span<const uint64_t> ends = walked.ids;
  if (last_node) return last_node_fields(ends, walked.nodes);
  // What follows may run further walks on this thread.
  const std::vector<uint64_t> frontier(ends.begin(), ends.end());
  RawPaths paths(static_cast<uint32_t>(stmt.hops.size()), false, false, false);
  paths.reserve(frontier.size());
  std::vector<uint64_t> dests(stmt.hops.size());
  InterruptPoll poll;
  for (uint64_t id : frontier) {
    poll.step();
    std::fill(dests.begin(), dests.end(), id);
    paths.push(id, dests, {}, {}, {}, {});
  }
  NodeValues preloaded;
  FreeAsideOnStop preloaded_aside(preloaded);
  if (!stmt.dest_where.empty()) {
    std::vector<std::string> fields;
    absl::flat_hash_set<std::string> listed;
    for (const auto& [var, list] : member_reads())
      for (const std::string& f : list)
        if (listed.insert(f).second) fields.push_back(f);
    paths = filter_raw_by_dest_where(db, std::move(paths), stmt.dest_where, dest_var_index, fields, &preloaded);
  }
  if (!stmt.func_filters.empty()) {
    const Bm25Scores scores = build_bm25_filter_scores(db, stmt.func_filters);
    paths = filter_raw_by_func_filters(std::move(paths), stmt.func_filters, scores, db, dest_var_index);
  }
  if (paths.empty()) return std::vector<GraphRow>();
  return path_rows(paths, &preloaded);
}

// COUNT(DISTINCT) of members of the last node alone, nothing grouped: the
// values are those of the distinct last nodes, so the distinct walk finds
// those nodes and only their members are counted, instead of every walk's.
// None when the statement asks for anything else.
std::vector<GraphRow> Plan::count_distinct_destinations(std::span<const uint64_t> start,
                                                        const MatchAggStmt& reach) const {
  Plan inner{db, reach, dest_var_index, needed_start_var, edge_meta, var_path};
  inner.project = project;
  inner.last_node = last_node;
  inner.keys = keys;
  // One item: the rows may come already free of repeated values, and keys
  // may be counted without making their rows.
  bool deduped = false;
  uint64_t key_total = 0;
  if (reach.returns.size() == 1) {
    inner.distinct_done = &deduped;
    if (std::get<MatchAggReturn::Field>(reach.returns[0].first.v).field == "_key") inner.key_count = &key_total;
  }
  const std::vector<GraphRow> rows = inner.distinct_destinations(start);
  json::ObjectBuilder obj;
  absl::flat_hash_set<std::string> seen;
  for (size_t i = 0; i < stmt.returns.size(); ++i) {
    uint64_t count = 0;
    if (deduped && inner.key_count) {
      count = key_total;
    } else {
      seen.clear();
      const std::string& name = reach.returns[i].second;
      // Null and missing values count nowhere, as in SQL.
      for (const GraphRow& row : rows)
        if (const json::Value* m = row.obj.get(name); m && !m->is_null())
          count += deduped || seen.insert(json::value_key(*m)).second ? 1 : 0;
    }
    obj.set(stmt.returns[i].second, json::Value(count));
  }
  std::vector<GraphRow> out;
  out.push_back(GraphRow{json::Value(std::move(obj).finish()), 0});
  cut(out, stmt.limit);
  return out;
}

}  // namespace morvane::query::match_detail
