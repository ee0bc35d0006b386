// DISTINCT and COUNT(DISTINCT) of the last node's key over a walk range,
// answered from the parse in place: the distinct walk's ends, then their
// keys written or counted.

#include <algorithm>

#include "common/json_record.h"
#include "common/seahash.h"
#include "query/graph/match_roads.h"
#include "query/plan/roads.h"
#include "query/read/stored_fields.h"

namespace morvane::query {

using match_detail::Plan;

namespace {

// How many distinct keys the ends hold (those with a value other than
// null). Distinct nodes of one collection whose records hold their slugs'
// keys, every slug of the collection beginning with its name and a '/',
// have distinct keys: they are counted as nodes. Other ends are counted by
// their keys' texts, since two collections may hold the same key.
uint64_t count_keys(const core::ReadView& db, Plan& plan, const Plan::WalkEnds& ends, const std::string& name) {
  if (ends.ids.empty()) return 0;
  const SlugKeys slugs(db);
  const SharedName& collection = ends.nodes.front()->collection;
  if (slugs.on() && !collection.empty()) {
    bool one = true;
    for (const NodeData* nd : ends.nodes)
      one &= (nd->collection == collection) & (slug_key_of(*nd) == SlugKey::kSame);
    if (one && !db.has_foreign_slugs(seahash(collection))) {
      slugs.note();
      return ends.ids.size();
    }
  }
  uint64_t total = 0;
  plan.key_count = &total;
  plan.key_rows(ends.ids, ends.nodes, name, true);
  return total;
}

}  // namespace

std::vector<Hit> distinct_keys(const core::ReadView& db, const MatchAggStmt& stmt, const MatchStart& start,
                               bool row_text, TextRows& texts) {
  std::vector<Hit> out;
  if (stmt.limit && *stmt.limit == 0) return out;
  static const DestVarIndex kNoVars;
  Plan plan{db, stmt, kNoVars, std::nullopt};
  const std::vector<uint64_t> from = resolve_match_start(db, start);
  const Plan::WalkEnds ends = plan.walk_ends(from);
  const std::string& name = stmt.returns.front().second;
  if (!stmt.distinct) {
    const uint64_t count = count_keys(db, plan, ends, name);
    if (!row_text) {
      json::Object row;
      row.push_unsorted(name, json::Value(count));
      out.push_back(Hit{std::string(), json::Value(std::move(row)), 0});
      return out;
    }
    std::string& t = texts.text;
    t.push_back('{');
    json::write_string(t, name);
    t.push_back(':');
    json::write_u64(t, count);
    t.push_back('}');
    texts.ascii = std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    texts.ends.push_back(t.size());
    return out;
  }
  plan.texts = row_text ? &texts : nullptr;
  std::vector<GraphRow> rows = plan.key_rows(ends.ids, ends.nodes, name, true);
  if (stmt.limit) {
    match_detail::cut(rows, stmt.limit);
    texts.cut(*stmt.limit);
  }
  out.reserve(rows.size());
  for (GraphRow& r : rows) out.push_back(Hit{std::string(), std::move(r.obj), 0});
  return out;
}

}  // namespace morvane::query
