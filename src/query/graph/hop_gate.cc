#include "query/graph/hop_gate.h"

#include <algorithm>
#include <variant>

#include "common/interrupt.h"
#include "query/graph/filters.h"
#include "query/read/stored_fields.h"

namespace morvane::query {

namespace {

bool binds(std::span<const HopSpec> hops, const std::string& var) {
  return std::any_of(hops.begin(), hops.end(), [&](const HopSpec& h) { return h.dest_var == var; });
}

}  // namespace

HopGate::HopGate(const core::ReadView& db, std::span<const HopSpec> hops, std::span<const DestWhere> where)
    : db_(db), conds_(hops.size()), keys_(hops.size(), nullptr), seen_(hops.size()) {
  for (size_t h = 0; h < hops.size(); ++h)
    for (const DestWhere& w : where) {
      const auto* lit = std::get_if<WhereValue::Lit>(&w.val.v);
      if (w.var != hops[h].dest_var || !lit) continue;
      conds_[h].push_back(w);
      empty_ = false;
      if (w.field == "_key" && w.op == CmpOp::Eq && lit->value.is_string()) keys_[h] = &lit->value.as_string();
    }
}

bool HopGate::tests_any(std::span<const HopSpec> hops, std::span<const DestWhere> where) {
  for (const HopSpec& hop : hops)
    for (const DestWhere& w : where)
      if (w.var == hop.dest_var && std::holds_alternative<WhereValue::Lit>(w.val.v)) return true;
  return false;
}

void HopGate::decide(size_t h, std::span<const uint64_t> nodes) {
  if (!tests(h)) return;
  auto& seen = seen_[h];
  std::vector<uint64_t> fresh;
  const std::string* key = keys_[h];
  const SlugKeys slug_keys(db_);
  InterruptPoll poll;
  for (uint64_t n : nodes) {
    poll.step();
    if (!seen.try_emplace(n, false).second) continue;
    if (key && slug_keys.on()) {
      const NodeData* nd = db_.node_data(n);
      const std::optional<std::string_view> k = nd ? slug_keys.of(*nd) : std::nullopt;
      if (k && *k != *key) continue;
    }
    fresh.push_back(n);
  }
  if (fresh.empty()) return;
  for (uint64_t n : filter_nodes_by_where(db_, std::move(fresh), conds_[h])) seen[n] = true;
}

bool HopGate::admits(size_t h, uint64_t node) const {
  if (!tests(h)) return true;
  const auto it = seen_[h].find(node);
  return it != seen_[h].end() && it->second;
}

bool gate_takes_all(std::span<const HopSpec> hops, std::span<const DestWhere> where) {
  return std::all_of(where.begin(), where.end(), [&](const DestWhere& w) {
    return std::holds_alternative<WhereValue::Lit>(w.val.v) && binds(hops, w.var);
  });
}

}  // namespace morvane::query
