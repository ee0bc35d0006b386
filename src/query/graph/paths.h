// Start resolution and path enumeration of graph patterns.
//
// A pattern's matches are walks: a variable-length hop may revisit nodes,
// parallel edges give distinct paths, and an edge whose other end has no
// node is never followed. A hop ends only on a member of the collection its
// destination pattern names (a variable-length hop may pass through any
// node on the way), and a variable written twice is one node: the later
// occurrence must be the node the earlier one bound.
//
// Enumerated paths are kept flat (RawPaths): one start id and one
// destination per hop for every path in shared arrays, with the node
// sequence, the destination positions and the adjacency entries taken only
// when the caller asks for them. Millions of paths then cost a few words
// each and no allocation per path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "core/read_view.h"
#include "query/plan/graph_records.h"

namespace morvane::query {

// The collection a hop's destination pattern names, none when it names none.
// A labelled node pattern admits only the members of its collection, which
// one comparison of shared names tells.
inline std::optional<SharedName> hop_label(const HopSpec& hop) {
  if (!hop.dest_collection) return std::nullopt;
  return SharedName(*hop.dest_collection);
}
inline bool label_admits(const std::optional<SharedName>& label, const NodeData& node) {
  return !label || node.collection == *label;
}

// Most path entries (node ids of partial and complete paths, walked trails)
// one statement may hold at once; a walk that needs more is refused.
inline constexpr uint64_t kMaxPathEntries = uint64_t{1} << 27;
// The refusal: QueryRefused with this text.
std::string path_budget_message();
// The refusal of a path count that reaches the largest 64-bit integer, which
// a count cannot tell from a capped one (QueryRefused).
std::string path_count_message();

// One enumerated path, spelled out.
struct RawPath {
  std::vector<uint64_t> hop_dests;        // the node bound to each hop's destination
  std::vector<std::string> path_slugs;    // the path's node sequence, when kept
  std::vector<uint64_t> hop_end_pos;      // each hop destination's position in that sequence
  uint64_t start = 0;
  bool operator==(const RawPath&) const = default;
};

class RawPaths;
class HopGate;
RawPaths collect_raw_paths_opts(const core::ReadView& db, std::span<const uint64_t> start_ids,
                                std::span<const HopSpec> hops, std::optional<size_t> limit, bool track_var_paths,
                                bool keep_slugs, bool keep_meta = false, std::span<const int32_t> joins = {},
                                HopGate* gate = nullptr);

// Per hop, where its destination variable was bound before: -1 nowhere, 0
// the start variable, k + 1 hop k's destination. Empty when the pattern
// names no variable twice.
std::vector<int32_t> pattern_joins(const std::optional<std::string>& start_var, std::span<const HopSpec> hops);

// Paths of one pattern, stored flat. Every path has exactly `hops`
// destinations.
class RawPaths {
 public:
  RawPaths() = default;
  RawPaths(uint32_t hops, bool tracked, bool keep_seq, bool keep_meta)
      : hops_(hops), tracked_(tracked), keep_seq_(keep_seq), keep_meta_(keep_meta) {}

  size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  uint32_t hops() const { return hops_; }
  bool tracked() const { return tracked_; }
  bool has_sequence() const { return keep_seq_; }
  bool has_meta() const { return keep_meta_; }

  uint64_t start(size_t i) const { return starts_[i]; }
  std::span<const uint64_t> hop_dests(size_t i) const { return {dests_.data() + i * hops_, hops_}; }
  uint64_t final_dest(size_t i) const { return hops_ == 0 ? 0 : dests_[i * hops_ + hops_ - 1]; }
  // Position of hop h's destination in the path's node sequence.
  uint64_t end_pos(size_t i, size_t h) const { return tracked_ ? ends_[i * hops_ + h] : h + 1; }
  // Metadata index and edge type of the adjacency entry hop h took (fixed
  // hops, when kept); the edge store's "no metadata" marker and 0 otherwise.
  uint32_t hop_meta(size_t i, size_t h) const;
  uint64_t hop_type(size_t i, size_t h) const;
  // The node ids of the path's sequence (start first), when kept or
  // derivable (untracked paths).
  std::vector<uint64_t> sequence(size_t i) const;
  // Slugs of the sequence's first `n` nodes (all when n is larger).
  std::vector<std::string> sequence_slugs(const core::ReadView& db, size_t i, size_t n) const;

  RawPath get(const core::ReadView& db, size_t i) const;

  // Keeps the paths for which keep(i) holds, in order, within the storage.
  template <typename Keep>
  void retain(Keep keep) {
    size_t out = 0;
    InterruptPoll poll;
    for (size_t i = 0; i < size(); ++i) {
      poll.step();
      if (!keep(i)) continue;
      if (out != i) move_path(i, out);
      ++out;
    }
    truncate(out);
  }
  void truncate(size_t n);

  // ---- building ------------------------------------------------------------
  void reserve(size_t n);
  // Appends a path: start, destinations, and the optional parts the flags ask
  // for (ends when tracked, the sequence when kept, metas when kept).
  void push(uint64_t start, std::span<const uint64_t> dests, std::span<const uint32_t> ends,
            std::span<const uint64_t> seq, std::span<const uint32_t> metas, std::span<const uint64_t> types);
  uint64_t entries() const;

 private:
  void move_path(size_t from, size_t to);
  friend RawPaths collect_raw_paths_opts(const core::ReadView&, std::span<const uint64_t>, std::span<const HopSpec>,
                                         std::optional<size_t>, bool, bool, bool, std::span<const int32_t>, HopGate*);

  uint32_t hops_ = 0;
  bool tracked_ = false;
  bool keep_seq_ = false;
  bool keep_meta_ = false;
  std::vector<uint64_t> starts_;
  std::vector<uint64_t> dests_;
  std::vector<uint32_t> ends_;   // hops per path, when tracked
  std::vector<uint32_t> metas_;  // hops per path, when kept
  std::vector<uint64_t> types_;  // hops per path, with metas_
  // Sequences, when kept and tracked: all nodes after the start, path after
  // path; seq_off_[i] is where path i's begin (size()+1 entries).
  std::vector<uint64_t> seq_;
  std::vector<uint64_t> seq_off_;
};

std::vector<uint64_t> resolve_match_start(const core::ReadView& db, const MatchStart& start);
// Whether node `id` holds the key of the labelled start `one`.
bool holds_start_key(const core::ReadView& db, const MatchStart::One& one, uint64_t id, const NodeData& nd);
// The same for the node under "label/key", which must also be a member of
// the label: resolve_match_start's answer when no member of the label lives
// under another collection's slugs.
bool is_start_member(const core::ReadView& db, const MatchStart::One& one, uint64_t id, const NodeData& nd);

// Every complete path of the hops from the start ids, in enumeration order,
// or the first `limit` of them. `keep_slugs` keeps what the path's slugs are
// read from; `keep_meta` records the adjacency entry each fixed hop took;
// `joins` (pattern_joins) ties repeated variables to one node; `gate`
// drops a path as soon as a node fails its conditions. Throws QueryRefused
// (path_budget_message) when the walk outgrows the budget.
RawPaths collect_raw_paths_opts(const core::ReadView& db, std::span<const uint64_t> start_ids,
                                std::span<const HopSpec> hops, std::optional<size_t> limit, bool track_var_paths,
                                bool keep_slugs, bool keep_meta, std::span<const int32_t> joins, HopGate* gate);

// One forward hop whose labelled destination is fixed by its key (a
// `dest._key = 'text'` condition): the key, or none when the pattern does
// not qualify (or when another member of that collection may hold the key).
const std::string* reverse_anchor_key(const core::ReadView& db, std::span<const HopSpec> hops,
                                      std::span<const DestWhere> where, std::span<const int32_t> joins);
// The paths of such a hop from the start set, read from the destination's
// incoming edges.
RawPaths reverse_anchor_paths(const core::ReadView& db, std::span<const uint64_t> start_ids, std::span<const HopSpec> hops,
                              std::span<const DestWhere> where);

bool stmt_needs_var_path(const MatchAggStmt& stmt);
bool math_refs_edge_field(const MathExpr& expr, std::span<const std::string> edge_vars);

}  // namespace morvane::query
