// Aggregates folded path by path into accumulators, without path rows.

#include "query/graph/match_roads.h"

#include <algorithm>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "common/free_aside.h"
#include "common/interrupt.h"
#include "query/graph/returns.h"
#include "query/read/stored_fields.h"

namespace morvane::query::match_detail {

namespace {

using R = MatchAggReturn;

// Member `f` of what a reader read ("*": the whole node).
const json::Value* member(const json::Value& doc, std::string_view f) { return f == "*" ? &doc : doc.get(f); }

// One member of the node at one place of every path (the start, or a hop's
// destination), read once per node: what it tells is kept per node, so a
// node met on thousands of paths is read and hashed once.
struct NodeReader {
  static constexpr uint32_t kNone = UINT32_MAX;
  int pos = 0;  // -1: the start
  std::vector<std::string> fields;  // what is read of the node (none: all of it)
  absl::flat_hash_map<uint64_t, uint32_t> seen;  // node -> what it told

  uint64_t node(const RawPaths& paths, size_t i) const {
    return pos < 0 ? paths.start(i) : paths.hop_dests(i)[static_cast<size_t>(pos)];
  }
  // The node's fields (an object, or the whole node), if it has a record.
  std::optional<json::Value> read(const core::ReadView& db, uint64_t id) const {
    const NodeData* nd = db.node_data(id);
    return nd ? node_fields(db, id, *nd, fields) : std::nullopt;
  }
};

// The fold of the accumulate road where every item and key reads single
// members of the pattern's nodes and every key reads one node: each node's
// group and each item's value are decided when the node is first met, and
// each further path costs a lookup per item.
class NodeFold {
 public:
  NodeFold(const core::ReadView& db, const MatchAggStmt& stmt, const RawPaths& paths)
      : db_(db), stmt_(stmt), paths_(paths) {}

  // Whether the statement is one the fold takes; `pos_of` places a variable.
  template <typename PosOf>
  bool plan(PosOf pos_of) {
    if (stmt_.group_by) {
      std::optional<int> at;
      for (const auto& [v, f] : *stmt_.group_by) {
        const std::optional<int> p = pos_of(v);
        if (!p || (at && *at != *p)) return false;
        at = p;
        add_field(group_.fields, f);
      }
      if (!at) return false;
      group_.pos = *at;
      // A key of the whole node reads all of it.
      if (std::any_of(stmt_.group_by->begin(), stmt_.group_by->end(), [](const auto& g) { return g.second == "*"; }))
        group_.fields.clear();
    }
    items_.resize(stmt_.returns.size());
    for (size_t k = 0; k < stmt_.returns.size(); ++k) {
      const MatchAggReturn& item = stmt_.returns[k].first;
      Item& it = items_[k];
      it.acc = Acc::make(item, stmt_.group_by ? &*stmt_.group_by : nullptr);
      const std::string* var = nullptr;
      const std::string* field = nullptr;
      std::visit(
          [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, R::CountDistinct> || std::is_same_v<T, R::Count>) {
              var = &x.var;
              field = &x.field;
            } else if constexpr (requires { x.expr; }) {
              if (const auto* f = std::get_if<MathExpr::Field>(&x.expr.v)) {
                var = &f->var;
                field = &f->field;
              }
            }
          },
          item.v);
      if (it.acc.role != Acc::Role::Aggregate || it.acc.agg.kind() == AggKind::kCountRows) continue;
      if (!var) return false;
      const std::optional<int> p = pos_of(*var);
      if (!p) return false;
      it.reader.emplace();
      it.reader->pos = *p;
      it.field = *field;
      add_field(it.reader->fields, *field);
    }
    return true;
  }

  std::vector<GraphRow> run() {
    InterruptPoll poll;
    if (!stmt_.group_by) new_group({}, paths_.empty() ? 0 : paths_.final_dest(0));
    for (size_t i = 0; i < paths_.size(); ++i) {
      poll.step();
      uint32_t g = 0;
      if (stmt_.group_by) {
        const uint64_t node = group_.node(paths_, i);
        const auto [slot, fresh] = group_.seen.try_emplace(node, 0);
        if (fresh) slot->second = group_of(node, i);
        g = slot->second;
      }
      Group& group = groups_[g];
      for (size_t k = 0; k < items_.size(); ++k) {
        Item& it = items_[k];
        Acc& acc = group.accs[k];
        if (!it.reader) {
          if (acc.role == Acc::Role::Aggregate) acc.agg.add(nullptr);
          continue;
        }
        const uint64_t node = it.reader->node(paths_, i);
        const auto [slot, fresh] = it.reader->seen.try_emplace(node, NodeReader::kNone);
        if (fresh) slot->second = told(it, node);
        const uint32_t code = slot->second;
        if (code == NodeReader::kNone) continue;
        switch (acc.agg.kind()) {
          case AggKind::kCount: acc.agg.add_rows(1, 1); break;
          case AggKind::kCountDistinct: group.distinct[k].insert(code); break;
          default: acc.agg.add_number(it.numbers[code]); break;
        }
      }
    }
    std::vector<GraphRow> out;
    FreeAsideOnStop out_aside(out);
    out.reserve(groups_.size());
    for (Group& group : groups_) {
      poll.step();
      json::ObjectBuilder obj;
      for (size_t k = 0; k < items_.size(); ++k) {
        const auto& [item, name] = stmt_.returns[k];
        obj.set(name, group.accs[k].role == Acc::Role::Aggregate && group.accs[k].agg.kind() == AggKind::kCountDistinct
                          ? json::Value(static_cast<uint64_t>(group.distinct[k].size()))
                          : group.accs[k].finish(item, group.key));
      }
      out.push_back(GraphRow{json::Value(std::move(obj).finish()), group.node});
      Group().swap_out(group);
    }
    return out;
  }

  // Hands what the fold holds to the freeing thread (a stopped fold).
  void hand_aside() noexcept {
    morvane::free_aside(groups_);
    morvane::free_aside(group_index_);
    morvane::free_aside(group_.seen);
    for (Item& it : items_) {
      morvane::free_aside(it.values);
      if (it.reader) morvane::free_aside(it.reader->seen);
    }
  }

 private:
  struct Item {
    Acc acc;  // the template each group copies
    std::optional<NodeReader> reader;
    std::string field;
    // Distinct values: each value's number, given in the order first met.
    StrMap<uint32_t> values;
    std::vector<NumBits> numbers;
  };
  struct Group {
    std::vector<json::Value> key;
    std::vector<Acc> accs;
    std::vector<absl::flat_hash_set<uint32_t>> distinct;  // per item
    uint64_t node = 0;
    void swap_out(Group& g) {
      std::swap(key, g.key);
      std::swap(accs, g.accs);
      std::swap(distinct, g.distinct);
    }
  };

  // "*" (the whole node) adds no name: a reader without names reads all.
  static void add_field(std::vector<std::string>& fields, const std::string& f) {
    if (f != "*" && std::find(fields.begin(), fields.end(), f) == fields.end()) fields.push_back(f);
  }
  uint32_t new_group(std::vector<json::Value> key, uint64_t node) {
    Group g;
    g.key = std::move(key);
    g.accs.reserve(items_.size());
    for (const Item& it : items_) g.accs.push_back(it.acc);
    g.distinct.resize(items_.size());
    g.node = node;
    groups_.push_back(std::move(g));
    return static_cast<uint32_t>(groups_.size() - 1);
  }

  uint32_t group_of(uint64_t node, size_t path) {
    const std::optional<json::Value> doc = group_.read(db_, node);
    std::vector<json::Value> values;
    values.reserve(stmt_.group_by->size());
    for (const auto& [v, f] : *stmt_.group_by) {
      const json::Value* m = doc ? member(*doc, f) : nullptr;
      values.push_back(m ? *m : json::Value());
    }
    const auto [slot, fresh] = group_index_.try_emplace(group_key(values), 0);
    if (fresh) slot->second = new_group(std::move(values), paths_.final_dest(path));
    return slot->second;
  }

  uint32_t told(Item& it, uint64_t node) {
    const std::optional<json::Value> doc = it.reader->read(db_, node);
    const json::Value* v = doc ? member(*doc, it.field) : nullptr;
    switch (it.acc.agg.kind()) {
      case AggKind::kCount: return v && !v->is_null() ? 0 : NodeReader::kNone;
      case AggKind::kCountDistinct: {
        if (!v || v->is_null()) return NodeReader::kNone;
        return it.values.try_emplace(json::value_key(*v), static_cast<uint32_t>(it.values.size())).first->second;
      }
      default: {
        // A node without a number for the argument counts nowhere, as in SQL.
        const std::optional<NumBits> x = v ? NumBits::of(*v) : std::nullopt;
        if (!x) return NodeReader::kNone;
        it.numbers.push_back(*x);
        return static_cast<uint32_t>(it.numbers.size() - 1);
      }
    }
  }

  const core::ReadView& db_;
  const MatchAggStmt& stmt_;
  const RawPaths& paths_;
  NodeReader group_;
  std::vector<Item> items_;
  std::vector<Group> groups_;
  StrMap<uint32_t> group_index_;
};

}  // namespace

std::vector<GraphRow> Plan::accumulate_rows(const RawPaths& paths) const {
  {
    const auto pos_of = [&](const std::string& v) -> std::optional<int> {
      if (const auto it = dest_var_index.find(v); it != dest_var_index.end())
        return it->second < paths.hops() ? std::optional<int>(static_cast<int>(it->second)) : std::nullopt;
      if (needed_start_var && v == *needed_start_var) return -1;
      return std::nullopt;
    };
    NodeFold fold(db, stmt, paths);
    if (fold.plan(pos_of)) {
      try {
        return fold.run();
      } catch (...) {
        fold.hand_aside();
        throw;
      }
    }
  }
  // The variables read and their members: only those members are read of
  // each node, unless some item reads a node whole.
  StrSet needed;
  std::vector<std::string> fields;
  bool whole = false;
  const auto read = [&](const std::string& v, const std::string& f) {
    needed.insert(v);
    if (f == "*")
      whole = true;
    else if (std::find(fields.begin(), fields.end(), f) == fields.end())
      fields.push_back(f);
  };
  if (stmt.group_by)
    for (const auto& [v, f] : *stmt.group_by) read(v, f);
  for (const auto& [item, name] : stmt.returns) {
    if (const auto* cd = std::get_if<MatchAggReturn::CountDistinct>(&item.v)) read(cd->var, cd->field);
    if (const auto* c = std::get_if<MatchAggReturn::Count>(&item.v)) read(c->var, c->field);
    std::visit(
        [&](const auto& x) {
          if constexpr (requires { x.expr; }) {
            std::vector<std::pair<std::string, std::string>> expr_fields;
            x.expr.collect_fields(expr_fields);
            for (auto& [v, f] : expr_fields) read(v, f);
          }
        },
        item.v);
  }
  const std::string* start_var = needed_start_var ? &*needed_start_var : nullptr;
  const bool start_read = start_var && needed.contains(*start_var) && !is_dest_var(*start_var);
  std::vector<char> hop_read(stmt.hops.size());
  for (size_t h = 0; h < stmt.hops.size(); ++h) hop_read[h] = needed.contains(stmt.hops[h].dest_var);
  std::vector<uint64_t> ids;
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i) {
    poll.step();
    if (start_read && (i == 0 || paths.start(i) != paths.start(i - 1))) ids.push_back(paths.start(i));
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < dests.size(); ++h)
      if (hop_read[h]) ids.push_back(dests[h]);
  }
  std::sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) {
    poll.step();
    return a < b;
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  NodeValues payloads = load_node_fields(db, ids, whole ? std::span<const std::string>() : fields);
  FreeAsideOnStop payloads_aside(payloads);
  const PathMathContext ctx{&dest_var_index, &paths, &payloads, start_var};
  const auto* group_by = stmt.group_by ? &*stmt.group_by : nullptr;
  std::vector<Acc> templ;
  templ.reserve(stmt.returns.size());
  for (const auto& [item, name] : stmt.returns) templ.push_back(Acc::make(item, group_by));
  AccGroups groups;
  FreeAsideOnStop groups_aside(groups);
  std::vector<std::string> order;
  std::vector<uint64_t> group_nodes;
  std::vector<json::Value> values;
  if (!group_by) {
    // One group: every path updates the same accumulators.
    for (size_t i = 0; i < paths.size(); ++i) {
      poll.step();
      for (size_t k = 0; k < templ.size(); ++k) templ[k].update(stmt.returns[k].first, ctx, i);
    }
    order.emplace_back();
    group_nodes.push_back(paths.empty() ? 0 : paths.final_dest(0));
    groups.emplace(std::string(), std::make_pair(std::vector<json::Value>(), std::move(templ)));
  }
  for (size_t i = 0; group_by && i < paths.size(); ++i) {
    poll.step();
    values.clear();
    if (group_by)
      for (const auto& [v, f] : *group_by) {
        const json::Value* x = path_var_field(ctx, i, v, f);
        values.push_back(x ? *x : json::Value());
      }
    std::string key = group_key(values);
    auto it = groups.find(key);
    if (it == groups.end()) {
      order.push_back(key);
      group_nodes.push_back(paths.final_dest(i));
      it = groups.emplace(std::move(key), std::make_pair(values, templ)).first;
    }
    auto& accs = it->second.second;
    for (size_t k = 0; k < accs.size(); ++k) accs[k].update(stmt.returns[k].first, ctx, i);
  }
  std::vector<json::Value> objs = build_row_from_accs(order, groups, stmt.returns);
  // The rows hold copies: the nodes read are freed with polls between pieces.
  free_map_in_pieces(payloads);
  std::vector<GraphRow> out;
  out.reserve(objs.size());
  for (size_t i = 0; i < objs.size(); ++i) out.push_back(GraphRow{std::move(objs[i]), group_nodes[i]});
  return out;
}

}  // namespace morvane::query::match_detail
