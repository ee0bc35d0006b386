#include "query/graph/path_rows.h"

#include <algorithm>

#include "common/errors.h"
#include "common/free_aside.h"
#include "core/read_view.h"
#include "storage/edgestore.h"

namespace morvane::query {

using storage::edgestore::AdjEntry;

std::string row_budget_message(const MatchAggStmt* stmt) {
  std::string out = "graph pattern rows need more than " + std::to_string(kMaxRowBytes) + " bytes; ";
  if (!stmt) return out + "narrow the pattern or lower its depth";
  // Whether returning fewer values would help depends on what the rows
  // hold: whole nodes are cut down to the fields wanted, while rows of a
  // few small values are too many rows, which LIMIT or a count avoids.
  std::optional<std::string> whole;
  bool aggregate = stmt->group_by.has_value();
  for (const auto& [item, name] : stmt->returns) {
    if (const auto* v = std::get_if<MatchAggReturn::Var>(&item.v); v && !whole) whole = v->var;
    if (const auto* f = std::get_if<MatchAggReturn::Field>(&item.v); f && f->field == "*" && !whole) whole = f->var;
    aggregate = aggregate || item.is_aggregate();
  }
  std::vector<std::string> ways;
  if (whole) ways.push_back("return the fields you need (" + *whole + ".name) rather than the whole of " + *whole);
  ways.push_back("narrow the pattern or lower its depth");
  if (!aggregate) {
    // A LIMIT stops the walk early only where no later step needs every
    // row. ORDER BY is one, but the driver has taken it out of `stmt`
    // before the walk, so the advice names it.
    if (!stmt->limit && !stmt->distinct && !stmt->with_stages) {
      ways.push_back("keep the first rows with LIMIT and no ORDER BY");
    }
    ways.push_back("count the walks with COUNT(*) (and GROUP BY the values you keep) rather than list them");
  }
  for (size_t i = 0; i < ways.size(); ++i) {
    if (i > 0) out += i + 1 == ways.size() ? ", or " : ", ";
    out += ways[i];
  }
  return out;
}

uint64_t approx_bytes(const json::Value& v) {
  // Iterative, as values nest as deep as the reader allows; only nested
  // arrays and objects wait on the list, so a flat value allocates nothing.
  auto flat = [](const json::Value& x) -> uint64_t {
    return sizeof(json::Value) + (x.is_string() ? x.as_string().capacity() : 0);
  };
  auto nested = [](const json::Value& x) { return x.is_array() || x.is_object(); };
  uint64_t total = 0;
  std::vector<const json::Value*> todo;
  const json::Value* x = &v;
  for (;;) {
    total += flat(*x);
    if (x->is_array()) {
      for (const json::Value& e : x->as_array()) nested(e) ? todo.push_back(&e) : void(total += flat(e));
    } else if (x->is_object()) {
      for (const auto& [k, e] : x->as_object()) {
        total += sizeof(std::string) + k.capacity();
        nested(e) ? todo.push_back(&e) : void(total += flat(e));
      }
    }
    if (todo.empty()) return total;
    x = todo.back();
    todo.pop_back();
  }
}

void RowBudget::add(uint64_t bytes) {
  poll_.step();
  used_ += bytes;
  if (used_ > kMaxRowBytes) throw QueryRefused(row_budget_message(stmt_));
}

void RowBudget::add_row(const StageRow& row) {
  uint64_t bytes = 64;
  for (const auto& [name, value] : row) bytes += 48 + name.capacity() + approx_bytes(value);
  add(bytes);
}

void bind_value(StageRow& row, std::string_view name, json::Value value) {
  std::string key(name);
  row.insert_or_assign(std::move(key), std::move(value));
}

StageRow copy_row(const StageRow& row, std::span<const std::pair<std::string, json::Value>> extra) {
  return make_row([&](StageRow& out) {
    out.reserve(row.size() + extra.size());
    for (const auto& [name, value] : row) bind_value(out, name, json::Value(value));
    for (const auto& [name, value] : extra) bind_value(out, name, json::Value(value));
  });
}

NodeValues load_payloads(const core::ReadView& db, std::vector<uint64_t> ids) {
  InterruptPoll poll;
  std::sort(ids.begin(), ids.end(), [&](uint64_t a, uint64_t b) {
    poll.step();
    return a < b;
  });
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return load_node_fields(db, std::move(ids), {});
}

void take_preloaded(std::vector<uint64_t>& ids, NodeValues* preloaded, NodeValues& values) {
  if (!preloaded) return;
  InterruptPoll poll;
  std::erase_if(ids, [&](uint64_t id) {
    poll.step();
    auto it = preloaded->find(id);
    if (it == preloaded->end()) return false;
    values.emplace(id, std::move(it->second));
    return true;
  });
}

namespace {

bool is_needed(const StrSet* needed, const std::string& var) { return !needed || needed->contains(var); }

// The attributes of the edge a fixed hop took, its metadata members and the
// typed columns of its own edge type (a hop of any type reads the type of
// the entry it followed), added to `obj`.
void add_edge_attributes(const core::ReadView& db, json::Object& obj, const HopSpec& hop, const RawPaths& paths, size_t i,
                         size_t h) {
  AdjEntry entry{0, paths.hop_type(i, h), paths.hop_meta(i, h)};
  if (!paths.has_meta()) {
    const uint64_t d = paths.hop_dests(i)[h];
    const uint64_t p = h == 0 ? paths.start(i) : paths.hop_dests(i)[h - 1];
    const uint64_t from = hop.backward ? d : p, to = hop.backward ? p : d;
    const auto* adj = db.fwd_edges(from);
    if (!adj) return;
    auto it = std::find_if(adj->begin(), adj->end(), [&](const AdjEntry& e) {
      return e.peer == to && (hop.type_hash == 0 || e.edge_type == hop.type_hash);
    });
    if (it == adj->end()) return;
    entry = *it;
  }
  if (auto attrs = db.edge_all_attrs(entry))
    for (auto& [k, v] : attrs->as_object()) obj.set(k, std::move(v));
}

}  // namespace

std::vector<PathRow> build_path_rows_from_raw(const core::ReadView& db, const RawPaths& paths, std::span<const HopSpec> hops,
                                              const std::optional<std::string>& start_var, bool edge_meta,
                                              const StrSet* needed, const VarFields* partial,
                                              NodeValues* preloaded, RowBudget* budget) {
  std::vector<PathRow> rows;
  FreeAsideOnStop rows_aside(rows);
  if (paths.empty()) return rows;
  // Destination variables read only member by member bind an object of
  // those members; every other binding is the whole payload.
  std::vector<const std::vector<std::string>*> fields_of(hops.size(), nullptr);
  if (partial)
    for (size_t h = 0; h < hops.size(); ++h)
      if (auto it = partial->find(hops[h].dest_var); it != partial->end()) fields_of[h] = &it->second;
  std::vector<uint64_t> ids, partial_ids;
  std::vector<std::string> members;
  for (const auto* f : fields_of)
    if (f)
      for (const std::string& name : *f)
        if (std::find(members.begin(), members.end(), name) == members.end()) members.push_back(name);
  InterruptPoll poll;
  for (size_t i = 0; i < paths.size(); ++i) {
    poll.step();
    if (start_var) ids.push_back(paths.start(i));
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < hops.size() && h < dests.size(); ++h)
      if (is_needed(needed, hops[h].dest_var)) (fields_of[h] ? partial_ids : ids).push_back(dests[h]);
  }
  NodeValues payloads = load_payloads(db, std::move(ids));
  FreeAsideOnStop payloads_aside(payloads);
  if (!partial_ids.empty()) {
    std::sort(partial_ids.begin(), partial_ids.end(), [&](uint64_t a, uint64_t b) {
      poll.step();
      return a < b;
    });
    partial_ids.erase(std::unique(partial_ids.begin(), partial_ids.end()), partial_ids.end());
    // A node also bound whole somewhere keeps its whole payload.
    std::erase_if(partial_ids, [&](uint64_t id) {
      poll.step();
      return payloads.contains(id);
    });
    take_preloaded(partial_ids, preloaded, payloads);
    for (auto& [id, value] : load_node_fields(db, std::move(partial_ids), members))
      payloads.emplace(id, std::move(value));
  }
  auto payload = [&](uint64_t id) {
    auto it = payloads.find(id);
    return it == payloads.end() ? json::Value() : it->second;
  };
  // What each bound value costs a row, once per distinct node.
  absl::flat_hash_map<uint64_t, uint64_t> sizes;
  auto size_of = [&](uint64_t id) {
    auto [it, fresh] = sizes.try_emplace(id, 0);
    if (fresh)
      if (auto p = payloads.find(id); p != payloads.end()) it->second = approx_bytes(p->second);
    return it->second;
  };
  RowBudget own;
  RowBudget& rows_budget = budget ? *budget : own;
  {
    // The rows' node values, weighed before any is copied: a pattern whose
    // rows cannot fit is refused without first filling memory.
    RowBudget estimate = rows_budget;
    for (size_t i = 0; i < paths.size(); ++i) {
      poll.step();
      uint64_t bytes = 64;
      if (start_var) bytes += 48 + size_of(paths.start(i));
      const auto dests = paths.hop_dests(i);
      for (size_t h = 0; h < hops.size() && h < dests.size(); ++h)
        if (is_needed(needed, hops[h].dest_var)) bytes += 48 + size_of(dests[h]);
      estimate.add(bytes);
    }
  }
  rows.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    poll.step();
    uint64_t bytes = 64;
    rows.push_back(make_row([&](PathRow& row) {
      if (start_var) {
        bind_value(row, *start_var, payload(paths.start(i)));
        bytes += 48 + size_of(paths.start(i));
      }
      const auto dests = paths.hop_dests(i);
      for (size_t h = 0; h < hops.size() && h < dests.size(); ++h) {
        const HopSpec& hop = hops[h];
        if (hop.edge_var) {
          const uint64_t depth = paths.end_pos(i, h);
          json::Object obj;
          if (edge_meta && hop.max_depth == 1) add_edge_attributes(db, obj, hop, paths, i, h);
          obj.set("_depth", json::Value(depth));
          json::Array keys;
          if (paths.has_sequence())
            for (auto& slug : paths.sequence_slugs(db, i, depth + 1)) keys.emplace_back(std::move(slug));
          obj.set("_path_keys", json::Value(std::move(keys)));
          json::Value edge(std::move(obj));
          bytes += 48 + approx_bytes(edge);
          bind_value(row, *hop.edge_var, std::move(edge));
        }
        if (is_needed(needed, hop.dest_var)) {
          bind_value(row, hop.dest_var, payload(dests[h]));
          bytes += 48 + size_of(dests[h]);
        }
      }
    }));
    rows_budget.add(bytes);
  }
  // The rows hold copies: the payloads are freed with polls between pieces.
  free_map_in_pieces(payloads);
  return rows;
}

}  // namespace morvane::query
