// The conditions of a pattern's nodes, tested where the walk reaches each
// node rather than on the paths once every one is listed.
//
// A literal condition `v.field op value` on a variable some hop binds holds
// for every path through that hop's destination or for none, so the walk
// may drop a partial path the moment its node fails: what is dropped would
// have been dropped from the finished paths, and what is kept keeps its
// order. Each node's answer is decided once per hop, for the nodes of a
// level at once (an index may answer them), and remembered.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/inlined_vector.h>

#include "core/read_view.h"
#include "query/plan/graph_records.h"
#include "query/read/stored_fields.h"

namespace morvane::query {

class HopGate {
 public:
  // The literal conditions of `where` on each hop's destination variable
  // (a variable bound by several hops is tested at each of them: it is one
  // node). Conditions on other variables are left to the caller. The gate
  // reads the conditions in place: `where` must outlive it.
  HopGate(const core::ReadView& db, std::span<const HopSpec> hops, std::span<const DestWhere> where);

  // Whether any hop has a condition.
  bool empty() const { return empty_; }
  // Whether a gate over these hops would test any node: what empty() of
  // one would say, without copying the conditions.
  static bool tests_any(std::span<const HopSpec> hops, std::span<const DestWhere> where);
  // Whether hop h has a condition.
  bool tests(size_t h) const { return h < hops_.size() && !hops_[h].conds.empty(); }
  // Decides the nodes not yet decided for hop h (repeats allowed).
  void decide(size_t h, std::span<const uint64_t> nodes);
  // Decides hop h once and for all: `nodes` (repeats allowed) are every
  // node it may end at, and no other decide() of h follows.
  void decide_all(size_t h, std::vector<uint64_t> nodes);
  // Whether hop h may end at `node`; the node must have been decided.
  bool admits(size_t h, uint64_t node) const;
  // From now on, the records read to decide nodes give `fields` besides,
  // and keep(), for the rows made of the paths: each node is read once.
  void read_also(std::vector<std::string> fields) { extra_ = std::move(fields); }
  // The fields read of the nodes decided so far, the gate's own and those
  // of read_also() (the nodes an index decided are not read).
  NodeValues take_read() { return std::move(read_); }

 private:
  // What one hop tests, and its answers so far.
  struct Hop {
    absl::InlinedVector<const DestWhere*, 2> conds;
    // The key a `_key = 'text'` condition asks for, if any: a node whose
    // slug tells another key fails without its record being read.
    const std::string* key = nullptr;
    absl::flat_hash_map<uint64_t, bool> seen;
    // After decide_all(): the nodes that pass, in place of `seen`.
    bool all = false;
    absl::flat_hash_set<uint64_t> pass;
  };
  // The nodes whose slug tells another key than hop h asks for: they fail
  // without their record being read.
  bool other_key(size_t h, const SlugKeys& slug_keys, uint64_t node) const;
  // filter_nodes_by_where over hop h's conditions, keeping what read_also()
  // asks for.
  std::vector<uint64_t> passing(size_t h, std::vector<uint64_t> nodes);
  const core::ReadView& db_;
  std::vector<Hop> hops_;
  std::vector<std::string> extra_;
  NodeValues read_;
  bool empty_ = true;
};

// Whether every condition of `where` is a literal one on a variable some
// hop binds, so that a HopGate tests them all.
bool gate_takes_all(std::span<const HopSpec> hops, std::span<const DestWhere> where);

}  // namespace morvane::query
