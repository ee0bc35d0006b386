/*
 * Splits literal conditions by hop, then turns batches of node ids into remembered yes/no answers.
 * A batch first loses the nodes whose slug already shows a different key, and the rest go through
 * the shared where filter in one call. Both ways of deciding a hop feed the same lookup, so they
 * must run before it is asked.
 */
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
    : db_(db), hops_(hops.size()) {
  for (size_t h = 0; h < hops.size(); ++h)
    for (const DestWhere& w : where) {
      const auto* lit = std::get_if<WhereValue::Lit>(&w.val.v);
      if (w.var != hops[h].dest_var || !lit) continue;
      hops_[h].conds.push_back(&w);
      empty_ = false;
      // The condition also stays in `conds`, so a node whose slug tells no key is still tested.
      // With several such conditions the last sets `key`.
      if (w.field == "_key" && w.op == CmpOp::Eq && lit->value.is_string()) hops_[h].key = &lit->value.as_string();
    }
}

bool HopGate::tests_any(std::span<const HopSpec> hops, std::span<const DestWhere> where) {
  for (const HopSpec& hop : hops)
    for (const DestWhere& w : where)
      if (w.var == hop.dest_var && std::holds_alternative<WhereValue::Lit>(w.val.v)) return true;
  return false;
}

bool HopGate::other_key(size_t h, const SlugKeys& slug_keys, uint64_t node) const {
  const std::string* key = hops_[h].key;
  if (!key || !slug_keys.on()) return false;
  const NodeData* nd = db_.node_data(node);
  // No node data or no key in the slug means "not known to differ", so the node goes on to the
  // filter.
  const std::optional<std::string_view> k = nd ? slug_keys.of(*nd) : std::nullopt;
  return k && *k != *key;
}

std::vector<uint64_t> HopGate::passing(size_t h, std::vector<uint64_t> nodes) {
  const auto& conds = hops_[h].conds;
  NodeValues got;
  // The first batch fills `read_` directly; later ones go through `got` and are merged, leaving
  // earlier entries in place.
  NodeValues* into = extra_.empty() ? nullptr : read_.empty() ? &read_ : &got;
  std::vector<uint64_t> out = filter_nodes_by_where(
      db_, std::move(nodes), std::span<const DestWhere* const>(conds.data(), conds.size()), extra_, into);
  for (auto& [n, v] : got) read_.insert_or_assign(n, std::move(v));
  return out;
}

void HopGate::decide(size_t h, std::span<const uint64_t> nodes) {
  if (!tests(h)) return;
  auto& seen = hops_[h].seen;
  std::vector<uint64_t> fresh;
  const SlugKeys slug_keys(db_);
  InterruptPoll poll;
  for (uint64_t n : nodes) {
    poll.step();
    // Nodes start as failed and only passing ones are flipped below: for {7, 7, 9} with 9 passing,
    // 7 is filtered once and stays false.
    if (!seen.try_emplace(n, false).second || other_key(h, slug_keys, n)) continue;
    fresh.push_back(n);
  }
  if (fresh.empty()) return;
  for (uint64_t n : passing(h, std::move(fresh))) seen[n] = true;
}

void HopGate::decide_all(size_t h, std::vector<uint64_t> nodes) {
  if (!tests(h)) return;
  Hop& hop = hops_[h];
  // Set before the empty check, so a hop left with no nodes admits none.
  hop.all = true;
  if (hop.key) {
    const SlugKeys slug_keys(db_);
    InterruptPoll poll;
    std::erase_if(nodes, [&](uint64_t n) {
      poll.step();
      return other_key(h, slug_keys, n);
    });
  }
  if (nodes.empty()) return;
  const std::vector<uint64_t> pass = passing(h, std::move(nodes));
  hop.pass.insert(pass.begin(), pass.end());
}

bool HopGate::admits(size_t h, uint64_t node) const {
  if (!tests(h)) return true;
  const Hop& hop = hops_[h];
  if (hop.all) return hop.pass.contains(node);
  const auto it = hop.seen.find(node);
  return it != hop.seen.end() && it->second;
}

bool gate_takes_all(std::span<const HopSpec> hops, std::span<const DestWhere> where) {
  // An empty `where` gives true, even with no hops.
  return std::all_of(where.begin(), where.end(), [&](const DestWhere& w) {
    return std::holds_alternative<WhereValue::Lit>(w.val.v) && binds(hops, w.var);
  });
}

}  // namespace morvane::query
