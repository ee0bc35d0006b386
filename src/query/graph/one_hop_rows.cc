// The rows of one hop's destination fields from a single start, written
// straight as text.

#include "core/read_view.h"
#include "query/graph/match.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <numeric>

#include "common/interrupt.h"
#include "common/utf8.h"
#include "query/graph/filters.h"
#include "query/graph/path_rows.h"
#include "query/graph/paths.h"
#include "query/read/key_row.h"
#include "storage/edgestore.h"

namespace morvane::query {

TextRows one_hop_fields(const core::ReadView& db, const MatchAggStmt& stmt, const MatchStart& start) {
  const auto* one = &std::get<MatchStart::One>(start.v);
  const HopSpec& hop = stmt.hops.front();
  TextRows out;
  if (stmt.limit && *stmt.limit == 0) return out;
  const bool backward = hop.backward;
  // The start's record and its list are asked for side by side, and the
  // list's first entries as soon as the list is found, before the start's
  // record is read: a labelled key's member is nearly always the node under
  // "label/key", whose list this is.
  uint64_t from = one->id;
  db.prefetch_node(from);
  db.prefetch_edges(from, backward);
  const storage::edgestore::AdjList* adj = db.edges_of(from, backward);
  if (adj && !adj->empty()) {
    const auto* first = adj->begin();
    __builtin_prefetch(first);
    __builtin_prefetch(reinterpret_cast<const char*>(first) + 64);
    __builtin_prefetch(reinterpret_cast<const char*>(first) + 128);
  }
  const NodeData* start_nd = db.node_data(from);
  if (one->label) {
    // A labelled key names the member that holds it, which is not always
    // the node under "label/key".
    if (db.has_foreign_slugs(one->label) || db.has_own_key_members(one->label)) {
      // One holder at most: the chooser leaves several to the general road.
      const std::vector<uint64_t> found = resolve_match_start(db, start);
      if (found.empty()) return out;
      if (found.front() != from) {
        from = found.front();
        adj = db.edges_of(from, backward);
        start_nd = db.node_data(from);
      }
    } else if (!start_nd || !is_start_member(db, *one, from, *start_nd)) {
      return out;
    }
  }
  if (!adj || !start_nd) return out;
  // The members in name order, as the row object keeps them (of equal
  // names the last item given wins), each with its name written before it.
  struct Member {
    const std::string* field;
    std::string head;  // `{"name":` or `,"name":`
  };
  absl::InlinedVector<Member, 2> members;
  absl::InlinedVector<std::string, 2> fields;
  if (stmt.returns.size() == 1) {
    members.push_back(Member{&std::get<MatchAggReturn::Field>(stmt.returns.front().first.v).field, "{"});
    json::write_string(members.front().head, stmt.returns.front().second);
    members.front().head.push_back(':');
  } else {
    absl::InlinedVector<size_t, 4> order(stmt.returns.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return stmt.returns[a].second < stmt.returns[b].second; });
    for (size_t k = 0; k < order.size(); ++k) {
      const auto& [item, name] = stmt.returns[order[k]];
      if (k + 1 < order.size() && stmt.returns[order[k + 1]].second == name) continue;
      Member& m = members.emplace_back(Member{&std::get<MatchAggReturn::Field>(item.v).field, std::string()});
      m.head.push_back(members.size() == 1 ? '{' : ',');
      json::write_string(m.head, name);
      m.head.push_back(':');
      if (std::find(fields.begin(), fields.end(), *m.field) == fields.end()) fields.push_back(*m.field);
    }
  }
  const bool single = members.size() == 1 || fields.size() == 1;
  const std::string& single_field = *members.front().field;
  const std::optional<SharedName> label = hop_label(hop);
  const size_t limit = stmt.limit.value_or(SIZE_MAX);
  const size_t expected = std::min({static_cast<size_t>(adj->size()), limit, size_t{256}});
  out.ends.reserve(expected);
  size_t heads = 1;
  for (const Member& m : members) heads += m.head.size() + 16;
  out.text.reserve(expected * heads);
  // The rows of a key alone, from slugs that hold it: `{"name":"key"}`
  // written in one step when the key needs no escape.
  const bool key_rows = members.size() == 1 && single_field == "_key";
  const std::string& head = members.front().head;
  RowBudget budget(stmt);
  const SlugKeys slugs(db);
  // The entries go in batches: each batch's node records, then their
  // records' texts, are asked of the memory together before any is read,
  // so that the misses of scattered nodes overlap instead of queueing.
  constexpr size_t kBatch = 16;
  struct Reached {
    uint64_t peer;
    const NodeData* nd;
  };
  Reached batch[kBatch];
  const storage::edgestore::AdjEntry* next = adj->begin();
  InterruptPoll poll;
  while (next != adj->end() && out.size() < limit) {
    poll.step();
    size_t n = 0;
    for (; next != adj->end() && n < kBatch; ++next)
      if (hop.type_hash == 0 || next->edge_type == hop.type_hash) {
        db.prefetch_node(next->peer);
        batch[n++].peer = next->peer;
      }
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      // The lookup written out: node_data is not inlined in a loop this long.
      const NodeData* nd = db.node_entry(batch[i].peer);
      if (!nd || !label_admits(label, *nd)) continue;
      if (key_rows && slugs.answers(*nd)) {
        // Answered from the slug, which the node's own entry holds.
      } else if (single) {
        prefetch_record_ends(db, slugs, *nd, single_field);
      } else {
        prefetch_record(db, *nd);
      }
      batch[kept++] = {batch[i].peer, nd};
    }
    for (size_t i = 0; i < kept && out.size() < limit; ++i) {
      const auto [peer, nd] = batch[i];
      const size_t at = out.text.size();
      if (const auto key = key_rows ? slugs.of(*nd) : std::nullopt) {
        // The rows' ASCII flag is found over the whole text at the end.
        bool ascii = true;
        if (append_key_row(out.text, head, *key, ascii)) {
          budget.add(64 + out.text.size() - at);
          out.ends.push_back(out.text.size());
          continue;
        }
      }
      if (single) {
        for (const Member& m : members) {
          out.text += m.head;
          write_node_field(db, peer, *nd, *m.field, out.text);
        }
      } else {
        const std::optional<json::Value> read =
            node_fields(db, peer, *nd, std::span<const std::string>(fields.data(), fields.size()));
        for (const Member& m : members) {
          out.text += m.head;
          const json::Value* v = read ? read->get(*m.field) : nullptr;
          json::write(out.text, v ? *v : json::Value());
        }
      }
      out.text.push_back('}');
      budget.add(64 + out.text.size() - at);
      out.ends.push_back(out.text.size());
    }
  }
  out.ascii = utf8::is_ascii(out.text);
  return out;
}

}  // namespace morvane::query
