// Rows of plain node fields, made straight from the paths.

#include "query/graph/match_roads.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "query/plan/roads.h"

namespace morvane::query::match_detail {

namespace {

// Rows of one member read straight from their nodes at most: beyond, the
// ids are gathered and read once each in storage order.
constexpr size_t kDirectReads = 64;

}  // namespace

// Rows of plain node fields (var.field of the start or of hop
// destinations, one row per path, nothing filtered on rows): each row is
// made straight from the fields read once per node, without binding the
// paths' variables first.
std::vector<GraphRow> Plan::project_fields(const RawPaths& paths, NodeValues* preloaded) const {
  struct Read {
    int64_t hop;  // -1: the start node
    const std::string* field;
    const std::string* name;
  };
  std::vector<Read> reads;
  bool whole = false;
  for (const auto& [item, name] : stmt.returns) {
    const auto& f = std::get<MatchAggReturn::Field>(item.v);
    const auto pos = dest_var_index.find(f.var);
    const int64_t hop = pos != dest_var_index.end() ? static_cast<int64_t>(pos->second) : -1;
    whole = whole || f.field == "*";
    reads.push_back(Read{hop, &f.field, &name});
  }
  // Sorted by output name once, the last of equal names kept, so that every
  // row is laid out in order instead of placing each member in turn.
  std::stable_sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return *a.name < *b.name; });
  {
    size_t kept = 0;
    for (size_t i = 0; i < reads.size(); ++i)
      if (i + 1 == reads.size() || *reads[i + 1].name != *reads[i].name) reads[kept++] = reads[i];
    reads.resize(kept);
  }
  std::vector<GraphRow> out;
  FreeAsideOnStop out_aside(out);
  out.reserve(paths.size());
  RowBudget budget(stmt);
  auto push_row = [&](json::Object obj, size_t i) {
    json::Value row(std::move(obj));
    budget.add(64 + approx_bytes(row));
    out.push_back(GraphRow{std::move(row), paths.final_dest(i)});
  };
  // Decided here, not in the plan: how many paths there are is known only
  // once they are listed.
  if (!whole && reads.size() == 1 && paths.size() <= kDirectReads && (!preloaded || preloaded->empty()) &&
      road_allowed(db, Road::kDirectReads)) {
    // A few rows of one member each: each node is read where its row is
    // made, without gathering, sorting and mapping the ids first.
    const Read& r = reads.front();
    const std::span<const std::string> fields(r.field, 1);
    for (size_t i = 0; i < paths.size(); ++i) {
      const uint64_t id = r.hop < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(r.hop)];
      std::optional<json::Value> v;
      if (const NodeData* nd = db.node_data(id)) v = node_fields(db, id, *nd, fields);
      json::Value* m = v && v->is_object() ? v->as_object().find(*r.field) : nullptr;
      json::Object obj;
      obj.set(*r.name, m ? std::move(*m) : json::Value());
      push_row(std::move(obj), i);
    }
    return out;
  }
  std::vector<uint64_t> ids;
  absl::flat_hash_set<uint64_t> seen;
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i)
    for (const Read& r : reads) {
      poll.step();
      const uint64_t id = r.hop < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(r.hop)];
      if (seen.insert(id).second) ids.push_back(id);
    }
  NodeValues values;
  FreeAsideOnStop values_aside(values);
  if (whole) {
    values = load_payloads(db, std::move(ids));
  } else {
    std::vector<std::string> fields;
    absl::flat_hash_set<std::string_view> listed;
    for (const Read& r : reads)
      if (listed.insert(*r.field).second) fields.push_back(*r.field);
    // The WHERE hands back objects of its own fields and of the members the
    // destinations are read by; they serve only when they hold every field
    // read here. A start variable's field may be none of those, and the
    // start can be the very node a destination is (a cycle).
    absl::flat_hash_set<std::string_view> preloaded_fields;
    for (const DestWhere& w : stmt.dest_where) preloaded_fields.insert(w.field);
    const VarFields reads_of_dests = member_reads();
    for (const auto& [var, list] : reads_of_dests) preloaded_fields.insert(list.begin(), list.end());
    const auto preload_holds = [&](const std::string& f) { return preloaded_fields.contains(f); };
    if (std::all_of(fields.begin(), fields.end(), preload_holds)) take_preloaded(ids, preloaded, values);
    if (values.empty()) {
      values = load_node_fields(db, std::move(ids), fields);
    } else {
      NodeValues loaded = load_node_fields(db, std::move(ids), fields);
      FreeAsideOnStop loaded_aside(loaded);
      for (auto& [id, v] : loaded) {
        poll.step();
        values.emplace(id, std::move(v));
      }
      free_map_in_pieces(loaded);
    }
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    json::Object obj;
    obj.reserve(reads.size());
    for (const Read& r : reads) {
      const uint64_t id = r.hop < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(r.hop)];
      auto it = values.find(id);
      const json::Value* m = nullptr;
      if (it != values.end()) m = *r.field == "*" ? &it->second : it->second.get(*r.field);
      obj.push_unsorted(*r.name, m ? *m : json::Value());
    }
    push_row(std::move(obj), i);
  }
  // The rows hold copies: the fields read are freed with polls between pieces.
  free_map_in_pieces(values);
  return out;
}

}  // namespace morvane::query::match_detail
