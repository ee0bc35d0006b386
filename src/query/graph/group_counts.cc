// GROUP BY answered from path counts: per start node, per final destination
// or per tuple of hop destinations, with only the grouped and returned
// fields of those nodes resolved.
#include <algorithm>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "common/seahash.h"
#include "core/index_parts.h"
#include "core/read_view.h"
#include "query/graph/filters.h"
#include "query/graph/match.h"
#include "query/graph/hop_gate.h"
#include "query/graph/match_choice.h"
#include "query/graph/paths.h"
#include "query/graph/returns.h"
#include "query/plan/roads.h"
#include "common/json_compare.h"
#include "common/json_splice.h"
#include "scalar/scalar.h"
#include "storage/edgestore.h"

namespace morvane::query {

namespace {

using Counts = absl::flat_hash_map<uint64_t, uint64_t>;

// The test compares before adding, so the sum never wraps. With to = UINT64_MAX - 1 and n = 3, to
// exceeds UINT64_MAX - 3 and becomes UINT64_MAX, the value path_count_value refuses to put in a
// row.
void add_saturating(uint64_t& to, uint64_t n) { to = to > UINT64_MAX - n ? UINT64_MAX : to + n; }

// A linear search keeps the list free of duplicates and in order of first use, so a field that is
// both grouped and returned is read once.
void add_field(std::vector<std::string>& fields, const std::string& f) {
  if (std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
}

// The fields the start road groups and returns, and whether an item
// returns a whole node.
std::vector<std::string> start_fields(const MatchAggStmt& stmt, bool* whole) {
  std::vector<std::string> fields;
  for (const auto& [v, f] : *stmt.group_by) add_field(fields, f);
  for (const auto& [item, name] : stmt.returns)
    if (const auto* f = std::get_if<MatchAggReturn::Field>(&item.v)) {
      add_field(fields, f->field);
      // The flag is only ever raised, so the caller must set it to false beforehand. A "*" item
      // also stays in the field list like any other name.
      if (whole) *whole = *whole || f->field == "*";
    }
  return fields;
}

// The fields the destination and tuple roads read of the pattern's later
// nodes: their conditions, keys and items.
std::vector<std::string> dest_fields(const MatchAggStmt& stmt, const DestVarIndex& dvi) {
  // Keys and items count only when their variable is a hop destination. Condition fields are taken
  // whatever variable they name, because the filters look them up in the same value map.
  std::vector<std::string> fields;
  for (const DestWhere& w : stmt.dest_where) add_field(fields, w.field);
  for (const auto& [v, f] : *stmt.group_by)
    if (dvi.contains(v)) add_field(fields, f);
  for (const auto& [item, name] : stmt.returns)
    if (const auto* f = std::get_if<MatchAggReturn::Field>(&item.v); f && dvi.contains(f->var)) add_field(fields, f->field);
  return fields;
}

// Zero means that the last hop names no collection. try_resolve_from_btree_index and
// group_fields_indexed both answer false for it, which leaves the values to be read from the
// records.
uint64_t dest_collection_id(const MatchAggStmt& stmt) {
  const HopSpec& last = stmt.hops.back();
  return last.dest_collection ? seahash(*last.dest_collection) : 0;
}

bool is_field_of(const MatchAggReturn& item, const std::string& var) {
  const auto* f = std::get_if<MatchAggReturn::Field>(&item.v);
  return f && f->var == var;
}
bool is_count_or_now(const MatchAggReturn& item) {
  return std::holds_alternative<MatchAggReturn::CountStar>(item.v) || std::holds_alternative<MatchAggReturn::Now>(item.v);
}

// A node with no entry and a node without the member both give null, so in a group key they fall
// together with a stored null.
json::Value member_or_null(const NodeValues& values, uint64_t id, const std::string& field) {
  auto it = values.find(id);
  if (it == values.end()) return json::Value();
  const json::Value* m = it->second.get(field);
  return m ? *m : json::Value();
}

// Groups in order of first appearance: key -> (summed count, representative).
template <typename Rep>
struct Groups {
  std::vector<std::string> order;
  StrMap<std::pair<uint64_t, Rep>> counts;
  InterruptPoll poll;

  // The representative of the first call stays and later calls add only their count. Adding ("a",
  // 2, node 7) and then ("a", 3, node 9) leaves one entry in `order`, with count 5 and node 7. The
  // key is copied into the map first, since it is moved into `order` afterwards.
  void add(std::string key, uint64_t count, Rep rep) {
    poll.step();
    auto [slot, fresh] = counts.try_emplace(key, 0, rep);
    if (fresh) order.push_back(std::move(key));
    add_saturating(slot->second.first, count);
  }
};

// Fills `values` for the ids, trying the indexes first when asked to and falling back to the
// records when they decline. Without `fields_only` an empty field list is passed, which reads
// whole records.
void resolve(const core::ReadView& db, uint64_t cid, const std::vector<uint64_t>& ids, std::span<const std::string> fields,
             NodeValues& values, bool fields_only, bool by_index) {
  if (ids.empty()) return;
  if (by_index && try_resolve_from_btree_index(db, cid, ids, fields, values)) return;
  load_node_fields(db, ids, fields_only ? fields : std::span<const std::string>(), values);
}

// Whether the walk of raw_paths_for tested every condition where it met
// the node: its paths pass them all.
bool gated_all(const MatchAggStmt& stmt, const MatchChoice& choice) {
  // Callers skip their own WHERE filter when this is true, so it must agree with raw_paths_for.
  // That function returns before building a gate when the anchor is reversed, and builds one only
  // under walk_where.
  return choice.walk_where && !choice.reverse_anchor && gate_takes_all(stmt.hops, stmt.dest_where);
}

RawPaths raw_paths_for(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start,
                       const MatchChoice& choice) {
  if (choice.reverse_anchor) return reverse_anchor_paths(db, start, stmt.hops, stmt.dest_where);
  // The walk receives a pointer to the gate, so the gate is held here until the call returns. With
  // no gate the walk gets null and the conditions are left to the caller.
  std::optional<HopGate> gate;
  if (choice.walk_where) gate.emplace(db, stmt.hops, stmt.dest_where);
  return collect_raw_paths_opts(db, start, stmt.hops, std::nullopt, choice.var_path, true, false, {},
                                gate ? &*gate : nullptr);
}

// Counts paths per start node first, then folds the starts into groups by the text of their key
// values, and last makes one row per group. `ids`, `id_counts` and `id_nodes` run in parallel:
// entry i of each is about the same start.
std::vector<GraphRow> group_by_start(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start,
                                     const MatchChoice& choice, const DestVarIndex& dvi) {
  Counts start_counts;
  std::vector<uint64_t> ids, id_counts;
  std::vector<const NodeData*> id_nodes;
  std::vector<GraphRow> out;
  FreeAsideOnStop out_aside(out);
  InterruptPoll poll;
  // The shortcut needs a depth of one, since deeper ends are not in the start's own list, and no
  // destination condition, since it reads no destination fields.
  if (stmt.hops.size() == 1 && stmt.hops[0].max_depth == 1 && stmt.dest_where.empty()) {
    // One hop: each start's count is the number of its entries the hop
    // follows, read off its adjacency list without listing paths.
    const HopSpec& hop = stmt.hops[0];
    const std::optional<SharedName> label = hop_label(hop);
    for (uint64_t s : start) {
      poll.step();
      const NodeData* start_node = db.node_data(s);
      if (!start_node) continue;
      const auto* adj = hop.backward ? db.rev_edges(s) : db.fwd_edges(s);
      if (!adj) continue;
      uint64_t n = 0;
      for (const auto& e : *adj) {
        // A type hash of 0 follows edges of every type.
        if (hop.type_hash != 0 && e.edge_type != hop.type_hash) continue;
        const NodeData* nd = db.node_data(e.peer);
        // An edge whose other end has no node is not counted. Of five entries, three having the
        // hop's type and one of those leading to a missing node, n is at most 2.
        if (nd && label_admits(label, *nd)) ++n;
      }
      // A start without matching edges forms no group, and a start id listed twice is counted once
      // because the second try_emplace finds it present.
      if (n == 0 || !start_counts.try_emplace(s, n).second) continue;
      ids.push_back(s);
      id_counts.push_back(n);
      id_nodes.push_back(start_node);
    }
  } else {
    RawPaths paths = raw_paths_for(db, stmt, start, choice);
    // The paths are filtered before they are counted, since the counts per start no longer tell
    // which destinations they came from.
    if (!paths.empty() && !stmt.dest_where.empty() && !gated_all(stmt, choice))
      paths = filter_raw_by_dest_where(db, std::move(paths), stmt.dest_where, dvi);
    for (size_t i = 0; i < paths.size(); ++i) {
      poll.step();
      auto [it, fresh] = start_counts.try_emplace(paths.start(i), 0);
      if (fresh) ids.push_back(paths.start(i));
      add_saturating(it->second, 1);
    }
    // The counts are final only once all paths have been seen, so the parallel vectors are filled
    // in a second pass over the distinct starts.
    for (uint64_t id : ids) {
      poll.step();
      id_counts.push_back(start_counts.at(id));
      id_nodes.push_back(db.node_data(id));
    }
  }
  if (ids.empty()) return out;
  bool whole = false;
  const std::vector<std::string> fields = start_fields(stmt, &whole);
  NodeValues values;
  FreeAsideOnStop values_aside(values);
  const auto* coll = std::get_if<MatchStart::Collection>(&stmt.start.v);
  // Only the fields grouped and returned are read: from the B-tree indexes
  // when every one has one, else from the records, whole only when an item
  // returns the whole node.
  // Fields read from the records are read node by node as they are grouped,
  // and kept only for each group's first node.
  bool direct = false;
  // `coll` is null for a start that is not a collection. It is dereferenced only when
  // index_field_values is set, so that choice must go with a collection start, as
  // group_fields_indexed requires for its start form.
  if (!choice.index_field_values || !try_resolve_from_btree_index(db, coll->id, ids, fields, values)) {
    if (whole)
      load_node_fields(db, ids, {}, values);
    else
      direct = true;
  }
  // The groups, in order of first appearance, keyed by the text of their
  // values; each row is then made once per group, its members already in
  // name order.
  struct Group {
    uint64_t count;
    uint64_t rep;
  };
  std::vector<Group> groups;
  std::vector<json::Value> reps;  // direct reads: each group's first node's fields
  absl::flat_hash_map<std::string, size_t> group_of;
  FreeAsideOnStop reps_aside(reps);
  FreeAsideOnStop group_of_aside(group_of);
  group_of.reserve(ids.size());
  // Stands in for a missing member, so that it writes the same key text as a stored null.
  const json::Value null;
  std::string key;
  constexpr size_t kAhead = 8;
  // The first eight records are requested here and step i of the loop below requests record i + 8.
  // With 20 ids, 0 to 7 are asked for now and 8 to 19 during steps 0 to 11, so none is requested
  // twice.
  for (size_t i = 0; direct && i < std::min(kAhead, ids.size()); ++i)
    if (id_nodes[i]) prefetch_record(db, *id_nodes[i]);
  for (size_t i = 0; i < ids.size(); ++i) {
    poll.step();
    const uint64_t id = ids[i];
    // Owns the fields read for this node while `node` points into them, so it has to live for the
    // whole step.
    std::optional<json::Value> read;
    const json::Value* node = nullptr;
    if (direct) {
      if (i + kAhead < ids.size() && id_nodes[i + kAhead]) prefetch_record(db, *id_nodes[i + kAhead]);
      if (const NodeData* nd = id_nodes[i]) read = node_fields(db, id, *nd, fields);
      if (read) node = &*read;
    } else if (auto it = values.find(id); it != values.end()) {
      node = &it->second;
    }
    key.clear();
    bool first = true;
    for (const auto& [v, f] : *stmt.group_by) {
      // The separator marks where one value's text ends. Without it the texts 1 and 23 would run
      // together into the same key as 12 and 3.
      if (!first) key.push_back('\0');
      first = false;
      const json::Value* m = node ? node->get(f) : nullptr;
      json::write_value_key(key, m ? *m : null);
    }
    // The stored number is the index the new group is about to get, so exactly one push to
    // `groups` must follow each fresh key.
    auto [slot, fresh] = group_of.try_emplace(key, groups.size());
    if (fresh) {
      groups.push_back(Group{0, id});
      // Pushed in step with `groups`, so that reps[gi] belongs to groups[gi]; a node that could
      // not be read leaves a null to hold the place. The move is allowed here because the key is
      // already written and `node` is not used again in this step.
      if (direct) reps.push_back(read ? std::move(*read) : json::Value());
    }
    add_saturating(groups[slot->second].count, id_counts[i]);
  }
  // The items in name order, the last of equal names winning.
  std::vector<size_t> sorted_items(stmt.returns.size());
  for (size_t k = 0; k < sorted_items.size(); ++k) sorted_items[k] = k;
  // Stability keeps equal names in statement order, so the last of each run is the one written
  // last. For names b, a, b the sorted positions are 1, 0, 2, and the loop below keeps 1 and 2.
  std::stable_sort(sorted_items.begin(), sorted_items.end(),
                   [&](size_t a, size_t b) { return stmt.returns[a].second < stmt.returns[b].second; });
  std::vector<size_t> item_order;
  for (size_t i = 0; i < sorted_items.size(); ++i)
    if (i + 1 == sorted_items.size() ||
        stmt.returns[sorted_items[i + 1]].second != stmt.returns[sorted_items[i]].second)
      item_order.push_back(sorted_items[i]);
  std::optional<json::Value> now;
  out.reserve(groups.size());
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    poll.step();
    const Group& g = groups[gi];
    const json::Value* node = nullptr;
    if (direct) {
      // The null placeholder of an unread node is not an object, so its fields come out as null.
      node = reps[gi].is_object() ? &reps[gi] : nullptr;
    } else if (auto it = values.find(g.rep); it != values.end()) {
      node = &it->second;
    }
    json::Object obj;
    obj.reserve(item_order.size());
    for (size_t k : item_order) {
      const auto& [item, name] = stmt.returns[k];
      json::Value value;
      if (const auto* f = std::get_if<MatchAggReturn::Field>(&item.v)) {
        // A missing node or member leaves the item null. "*" copies the whole node, which is why
        // such an item rules out direct reads above.
        const json::Value* m = !node ? nullptr : f->field == "*" ? node : node->get(f->field);
        if (m) value = *m;
      } else if (std::holds_alternative<MatchAggReturn::CountStar>(item.v)) {
        // Throws for a saturated count, which refuses the whole query and not just this row.
        value = path_count_value(g.count);
      } else if (std::holds_alternative<MatchAggReturn::Now>(item.v)) {
        // The time is taken once, at the first row that needs it, so all rows show the same value.
        if (!now) now = json::Value(scalar::now_text());
        value = *now;
      }
      // Appending without sorting relies on item_order being in name order with each name once.
      obj.push_unsorted(name, std::move(value));
    }
    out.push_back(GraphRow{json::Value(std::move(obj)), 0});
  }
  // The rows hold copies: what was read per node and per group is freed with
  // polls between pieces.
  free_map_in_pieces(values);
  free_in_pieces(reps);
  free_map_in_pieces(group_of);
  return out;
}

}  // namespace

// Whether each field the road would read has a B-tree index in the one collection concerned: the
// start's for `by_start`, else the last hop's. An empty field list answers false.
bool group_fields_indexed(const core::ReadView& db, const MatchAggStmt& stmt, const DestVarIndex& dvi, bool by_start) {
  uint64_t cid = 0;
  std::vector<std::string> fields;
  if (by_start) {
    bool whole = false;
    fields = start_fields(stmt, &whole);
    const auto* coll = std::get_if<MatchStart::Collection>(&stmt.start.v);
    // No index per field can supply a whole node, and a start that is not a collection gives no
    // collection id to look indexes up by.
    if (whole || !coll) return false;
    cid = coll->id;
  } else {
    fields = dest_fields(stmt, dvi);
    cid = dest_collection_id(stmt);
  }
  return cid != 0 && !fields.empty() &&
         std::all_of(fields.begin(), fields.end(), [&](const std::string& f) { return db.field_index(cid, f) != nullptr; });
}

// Turns the indexes round, from value -> ids to id -> fields, by scanning each one in full, so the
// work grows with the indexes and not just with `ids`. On true, each id has an entry in `values`,
// read from its record where the indexes fell short.
bool try_resolve_from_btree_index(const core::ReadView& db, uint64_t cid, std::span<const uint64_t> ids,
                                  std::span<const std::string> fields, NodeValues& values) {
  if (cid == 0 || fields.empty()) return false;
  std::vector<const BtreeIndex*> indexes;
  // All indexes are looked up before anything is stored, so a false return leaves `values`
  // untouched and the caller can load the records instead.
  for (const std::string& f : fields) {
    const BtreeIndex* index = db.field_index(cid, f);
    if (!index) return false;
    indexes.push_back(index);
  }
  InterruptPoll poll;
  absl::flat_hash_set<uint64_t> wanted;
  wanted.reserve(ids.size());
  for (uint64_t id : ids) {
    poll.step();
    wanted.insert(id);
  }
  // Per id, the fields the indexes hold and how many indexes answered (a
  // missing field answers too, by holding nothing).
  absl::flat_hash_map<uint64_t, std::pair<json::Object, size_t>> found;
  FreeAsideOnStop found_aside(found);
  for (size_t k = 0; k < fields.size(); ++k) {
    for (const auto& [key, listed] : *indexes[k]) {
      const std::optional<json::Value> v = key.value();
      for (uint64_t id : listed) {
        poll.step();
        if (!wanted.contains(id)) continue;
        auto& [obj, answered] = found[id];
        // A key without a value sets no member but still counts as an answer below. That tells a
        // field known to be missing from one the index could not hold.
        if (v) obj.set(fields[k], *v);
        ++answered;
      }
    }
  }
  // The index knows only its own collection's members and only the values it
  // can hold (no arrays or objects); every other node is read from its
  // payload. Either way a node's fields are its stored values.
  std::vector<uint64_t> reread;
  const std::string* coll_name = db.collection_name(cid);
  for (uint64_t id : ids) {
    poll.step();
    auto it = found.find(id);
    const NodeData* node = db.node_data(id);
    const bool member = node && coll_name && node->collection == std::string_view(*coll_name);
    // With two fields, a node whose second field is an array is found in one index only: answered
    // is 1, not 2, and the node is read again.
    if (member && it != found.end() && it->second.second == fields.size()) {
      // The object is moved out of `found`, so the ids passed in must be distinct.
      values.insert_or_assign(id, json::Value(std::move(it->second.first)));
    } else {
      reread.push_back(id);
    }
  }
  if (!reread.empty()) {
    NodeValues loaded = load_node_fields(db, reread, fields);
    FreeAsideOnStop loaded_aside(loaded);
    for (uint64_t id : reread) {
      poll.step();
      auto it = loaded.find(id);
      if (it == loaded.end()) {
        // An empty object records that the node was looked up. Its fields then read as null, and a
        // caller testing values.contains does not load it again.
        values.insert_or_assign(id, json::Value(json::Object()));
        continue;
      }
      // Only the requested fields are copied, giving the same shape as the entries built from the
      // indexes.
      json::ObjectBuilder obj;
      for (const std::string& f : fields)
        if (const json::Value* m = it->second.get(f)) obj.set(f, *m);
      values.insert_or_assign(id, json::Value(std::move(obj).finish()));
    }
  }
  return true;
}

// Both start_var and group_by must be set. Conditions on destinations do not matter here, since
// group_by_start applies them to the paths before counting.
bool group_by_start_fits(const MatchAggStmt& stmt) {
  const std::string& sv = *stmt.start_var;
  for (const auto& [v, f] : *stmt.group_by)
    if (v != sv) return false;
  return std::all_of(stmt.returns.begin(), stmt.returns.end(),
                     [&](const auto& r) { return is_count_or_now(r.first) || is_field_of(r.first, sv); });
}

// Counts per final destination keep nothing of the way there, so keys, items and conditions may
// concern only the last hop's variable, and no hop may bind its edge.
bool group_by_destination_fits(const MatchAggStmt& stmt, const DestVarIndex& dvi) {
  const HopSpec& last = stmt.hops.back();
  const size_t last_pos = stmt.hops.size() - 1;
  return std::all_of(stmt.group_by->begin(), stmt.group_by->end(),
                     [&](const auto& g) { return g.first == last.dest_var; }) &&
         std::all_of(stmt.returns.begin(), stmt.returns.end(),
                     [&](const auto& r) { return is_count_or_now(r.first) || is_field_of(r.first, last.dest_var); }) &&
         std::none_of(stmt.hops.begin(), stmt.hops.end(), [](const HopSpec& h) { return h.edge_var.has_value(); }) &&
         std::all_of(stmt.dest_where.begin(), stmt.dest_where.end(), [&](const DestWhere& w) {
           // The position is compared, not the name. With hops to a and then b, last_pos is 1 and
           // a condition on a, at position 0, rules this road out.
           auto it = dvi.find(w.var);
           return it != dvi.end() && it->second == last_pos;
         });
}

// Carries out the road already chosen: the start road is handed over whole, while the other two
// count first, drop counts by the conditions, load the fields still missing and only then group.
// The fit of the statement to the road is not tested again here.
std::vector<GraphRow> group_count_rows(const core::ReadView& db, const MatchAggStmt& stmt, std::span<const uint64_t> start,
                                       const MatchChoice& choice) {
  const DestVarIndex& dvi = choice.dest_var_index;
  if (std::holds_alternative<match_road::GroupByStart>(choice.road))
    return group_by_start(db, stmt, start, choice, dvi);

  const HopSpec& last = stmt.hops.back();
  const std::vector<std::string> fields = dest_fields(stmt, dvi);
  // Field names are passed on only when there are some and every item is a count, the time or a
  // field; otherwise resolve asks for whole records.
  const bool fields_only =
      !fields.empty() && std::all_of(stmt.returns.begin(), stmt.returns.end(), [](const auto& r) {
        return is_count_or_now(r.first) || std::holds_alternative<MatchAggReturn::Field>(r.first.v);
      });
  const uint64_t cid = dest_collection_id(stmt);
  const bool by_index = choice.index_field_values;
  NodeValues values;
  std::vector<GraphRow> out;
  FreeAsideOnStop values_aside(values);
  FreeAsideOnStop out_aside(out);

  // Destination grouping.
  if (std::holds_alternative<match_road::GroupByDestination>(choice.road)) {
    Counts dest_counts;
    InterruptPoll poll;
    // The destinations in the order of their first paths: the groups come,
    // and each shows its first row's values, as on the path rows.
    std::vector<uint64_t> ids;
    if (choice.reverse_anchor) {
      const RawPaths anchored = reverse_anchor_paths(db, start, stmt.hops, stmt.dest_where);
      for (size_t i = 0; i < anchored.size(); ++i) {
        poll.step();
        if (anchored.hops() == 0) continue;
        const uint64_t dest = anchored.final_dest(i);
        uint64_t& c = dest_counts[dest];
        // A zero count marks a destination not met before, because a count already raised
        // saturates and never returns to zero.
        if (c == 0) ids.push_back(dest);
        add_saturating(c, 1);
      }
    } else {
      dest_counts = collect_final_dest_counts(db, start, stmt.hops, &ids);
    }
    if (dest_counts.empty()) return out;
    if (!stmt.dest_where.empty()) {
      // The conditions are tested on loaded values, so the fields of all destinations are needed
      // before any can be dropped.
      resolve(db, cid, ids, fields, values, fields_only, by_index);
      retain_dest_counts_by_where(dest_counts, stmt.dest_where, dvi, values);
      if (dest_counts.empty()) return out;
    }
    std::vector<uint64_t> missing;
    for (const auto& [id, c] : dest_counts) {
      poll.step();
      // Nodes loaded for the conditions are not read twice. Without conditions this lists every
      // destination.
      if (!values.contains(id)) missing.push_back(id);
    }
    // The hash map yields ids in no fixed order. Polling inside the comparison lets a long sort be
    // interrupted.
    std::sort(missing.begin(), missing.end(), [&](uint64_t a, uint64_t b) {
      poll.step();
      return a < b;
    });
    resolve(db, cid, missing, fields, values, fields_only, by_index);
    Groups<uint64_t> groups;
    FreeAsideOnStop groups_aside(groups);
    // Walking `ids` and not the map gives the groups their first-path order. Destinations the
    // conditions removed are still listed there and are skipped.
    for (uint64_t id : ids) {
      poll.step();
      auto c = dest_counts.find(id);
      if (c == dest_counts.end()) continue;
      std::vector<json::Value> key;
      for (const auto& [v, f] : *stmt.group_by) key.push_back(member_or_null(values, id, f));
      groups.add(group_key(key), c->second, id);
    }
    for (json::Value& row : build_row_from_node_count(groups.order, groups.counts, values, last.dest_var, stmt.returns))
      out.push_back(GraphRow{std::move(row), 0});
    // The rows hold copies: the fields read are freed with polls between pieces.
    free_map_in_pieces(values);
    return out;
  }
  // Node-tuple grouping.
  const RawPaths paths = raw_paths_for(db, stmt, start, choice);
  if (paths.empty()) return out;
  TupleCounts tuples = tuple_counts_of(paths);
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i) {
    poll.step();
    // An equal tuple met later keeps the first key. Paths (5,7), (5,9), (5,7) give key 0 with
    // count 2 and key 1 with count 1.
    add_saturating(tuples.try_emplace(tuple_key(paths, i), 0).first->second, 1);
  }
  auto sorted = [&](absl::flat_hash_set<uint64_t> set) {
    std::vector<uint64_t> v(set.begin(), set.end());
    std::sort(v.begin(), v.end(), [&](uint64_t a, uint64_t b) {
      poll.step();
      return a < b;
    });
    return v;
  };
  // Paths from a walk that tested every condition need no second test, so the fields are then
  // loaded just once, below.
  if (!stmt.dest_where.empty() && !gated_all(stmt, choice)) {
    resolve(db, cid, sorted(tuple_key_node_ids(tuples, paths)), fields, values, fields_only, by_index);
    retain_tuple_counts_by_where(tuples, paths, stmt.dest_where, dvi, values);
    if (tuples.empty()) return out;
  }
  // Passing `values` leaves out nodes already loaded for the conditions.
  resolve(db, cid, sorted(tuple_key_node_ids(tuples, paths, &values)), fields, values, fields_only, by_index);
  // Tuples in the order of their first path, as the rows would come.
  std::vector<std::pair<size_t, uint64_t>> in_order;
  in_order.reserve(tuples.size());
  for (const auto& [key, count] : tuples) in_order.emplace_back(key.first, count);
  // The swap frees the table's memory now, before grouping. `tuples` also takes over an equality
  // without paths, so it must not be used for lookups from here on.
  TupleCounts().swap(tuples);
  std::sort(in_order.begin(), in_order.end(), [&](const auto& a, const auto& b) {
    poll.step();
    return a.first < b.first;
  });
  Groups<size_t> groups;
  FreeAsideOnStop groups_aside(groups);
  for (const auto& [first, count] : in_order) {
    poll.step();
    const std::span<const uint64_t> tuple = paths.hop_dests(first);
    std::vector<json::Value> key;
    for (const auto& [v, f] : *stmt.group_by) {
      // A key on a variable that is no hop destination, or whose position lies past the tuple's
      // end, becomes null.
      auto pos = dvi.find(v);
      key.push_back(pos == dvi.end() || pos->second >= tuple.size() ? json::Value()
                                                                      : member_or_null(values, tuple[pos->second], f));
    }
    // The representative here is a path index, not a node id, so that a row can take values from
    // any node of the group's first path.
    groups.add(group_key(key), count, first);
  }
  std::vector<std::string> names;
  // Names are listed by hop position, matching the order of the ids in each path's tuple.
  for (const HopSpec& h : stmt.hops) names.push_back(h.dest_var);
  for (json::Value& row : build_row_from_path_count(groups.order, groups.counts, paths, names, values, stmt.returns))
    out.push_back(GraphRow{std::move(row), 0});
  // The rows hold copies: the fields read are freed with polls between pieces.
  free_map_in_pieces(values);
  return out;
}

}  // namespace morvane::query
