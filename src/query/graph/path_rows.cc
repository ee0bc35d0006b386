#include "query/graph/path_rows.h"

#include <algorithm>

#include "core/core_db.h"
#include "storage/edgestore.h"

namespace morvane::query {

using storage::edgestore::AdjEntry;
using storage::edgestore::EdgeColumn;

NodeValues load_payloads(const CoreDB& db, std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return load_node_fields(db, std::move(ids), {});
}

namespace {

bool is_needed(const StrSet* needed, const std::string& var) { return !needed || needed->contains(var); }

// The edge a fixed hop took: its metadata members, then the typed columns
// of the hop's edge type at its metadata index.
void add_edge_attributes(const CoreDB& db, json::Object& obj, const HopSpec& hop, const RawPaths& paths, size_t i,
                         size_t h, std::span<const std::pair<std::string_view, const EdgeColumn*>> columns) {
  uint32_t meta = paths.hop_meta(i, h);
  if (!paths.has_meta()) {
    const uint64_t d = paths.hop_dests(i)[h];
    const uint64_t p = h == 0 ? paths.start(i) : paths.hop_dests(i)[h - 1];
    auto located = hop.backward ? db.edge_locate(d, p, hop.type_hash) : db.edge_locate(p, d, hop.type_hash);
    if (!located) return;
    meta = located->first ? *located->first : storage::edgestore::kNoMeta;
  }
  if (meta & 0x80000000u) return;
  if (auto m = db.edges.edge_meta(AdjEntry{0, hop.type_hash, meta}); m && m->is_object())
    for (const auto& [k, v] : m->as_object()) obj.set(k, v);
  for (const auto& [name, col] : columns)
    if (auto v = col->at(meta)) obj.set(std::string(name), std::move(*v));
}

}  // namespace

std::vector<PathRow> build_path_rows_from_raw(const CoreDB& db, const RawPaths& paths, std::span<const HopSpec> hops,
                                              const std::optional<std::string>& start_var, bool edge_meta,
                                              const StrSet* needed, const VarFields* partial,
                                              NodeValues* preloaded) {
  std::vector<PathRow> rows;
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
  for (size_t i = 0; i < paths.size(); ++i) {
    if (start_var) ids.push_back(paths.start(i));
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < hops.size() && h < dests.size(); ++h)
      if (is_needed(needed, hops[h].dest_var)) (fields_of[h] ? partial_ids : ids).push_back(dests[h]);
  }
  NodeValues payloads = load_payloads(db, std::move(ids));
  if (!partial_ids.empty()) {
    std::sort(partial_ids.begin(), partial_ids.end());
    partial_ids.erase(std::unique(partial_ids.begin(), partial_ids.end()), partial_ids.end());
    // A node also bound whole somewhere keeps its whole payload.
    std::erase_if(partial_ids, [&](uint64_t id) { return payloads.contains(id); });
    if (preloaded)
      std::erase_if(partial_ids, [&](uint64_t id) {
        auto it = preloaded->find(id);
        if (it == preloaded->end()) return false;
        payloads.emplace(id, std::move(it->second));
        return true;
      });
    for (auto& [id, value] : load_node_fields(db, std::move(partial_ids), members))
      payloads.emplace(id, std::move(value));
  }
  auto payload = [&](uint64_t id) {
    auto it = payloads.find(id);
    return it == payloads.end() ? json::Value() : it->second;
  };
  std::vector<std::vector<std::pair<std::string_view, const EdgeColumn*>>> columns(hops.size());
  for (size_t h = 0; h < hops.size(); ++h)
    if (edge_meta && hops[h].edge_var && hops[h].max_depth == 1 && hops[h].type_hash != 0)
      columns[h] = db.edges.columns_for_type(hops[h].type_hash);
  rows.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    PathRow row;
    if (start_var) row.insert_or_assign(*start_var, payload(paths.start(i)));
    const auto dests = paths.hop_dests(i);
    for (size_t h = 0; h < hops.size() && h < dests.size(); ++h) {
      const HopSpec& hop = hops[h];
      if (hop.edge_var) {
        const uint64_t depth = paths.end_pos(i, h);
        json::Object obj;
        if (edge_meta && hop.max_depth == 1) add_edge_attributes(db, obj, hop, paths, i, h, columns[h]);
        obj.set("_depth", json::Value(depth));
        json::Array keys;
        if (paths.has_sequence())
          for (auto& slug : paths.sequence_slugs(db, i, depth + 1)) keys.emplace_back(std::move(slug));
        obj.set("_path_keys", json::Value(std::move(keys)));
        row.insert_or_assign(*hop.edge_var, json::Value(std::move(obj)));
      }
      if (is_needed(needed, hop.dest_var)) row.insert_or_assign(hop.dest_var, payload(dests[h]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<PathRow> collect_paths(const CoreDB& db, std::span<const uint64_t> start_ids,
                                   std::span<const HopSpec> hops, const std::optional<std::string>& start_var,
                                   std::optional<size_t> limit, bool track) {
  if (start_ids.empty() || hops.empty()) return {};
  const RawPaths paths = collect_raw_paths_opts(db, start_ids, hops, limit, track, true);
  return build_path_rows_from_raw(db, paths, hops, start_var, false, nullptr);
}

}  // namespace morvane::query
