#include "query/graph/paths.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>

#include "common/errors.h"
#include "common/interrupt.h"
#include "common/seahash.h"
#include "core/read_view.h"
#include "query/graph/filters.h"
#include "query/graph/hop_gate.h"
#include "query/plan/roads.h"
#include "query/read/member_order.h"
#include "storage/edgestore.h"

namespace morvane::query {

using storage::edgestore::AdjEntry;
using storage::edgestore::kNoMeta;

std::string path_budget_message() {
  return "graph pattern walk needs more than " + std::to_string(kMaxPathEntries) +
         " path entries; narrow the pattern or lower its depth";
}

namespace {

// Walks check their budget as they grow: a walk long enough to hit it is
// long enough to be worth stopping on the caller's request.
void check_budget(uint64_t entries) {
  if (entries > kMaxPathEntries) throw QueryRefused(path_budget_message());
  check_interrupt();
}

const storage::edgestore::AdjList* adjacency(const core::ReadView& db, uint64_t node, bool backward) {
  return backward ? db.rev_edges(node) : db.fwd_edges(node);
}

bool follows(const core::ReadView& db, const HopSpec& hop, const AdjEntry& e) {
  if (hop.type_hash != 0 && e.edge_type != hop.type_hash) return false;
  return db.node_data(e.peer) != nullptr;
}

// What a hop's destination must be beyond the edge: a member of the label's
// collection, and, for a variable written before, that same node.
struct Landing {
  std::optional<SharedName> label;
  int32_t join = -1;  // -1: free; 0: the start node; k + 1: hop k's destination

  bool free() const { return !label && join < 0; }
};

std::vector<Landing> landings(std::span<const HopSpec> hops, std::span<const int32_t> joins) {
  std::vector<Landing> out(hops.size());
  for (size_t h = 0; h < hops.size(); ++h) {
    out[h].label = hop_label(hops[h]);
    if (h < joins.size()) out[h].join = joins[h];
  }
  return out;
}

}  // namespace

// ---- RawPaths ----------------------------------------------------------------

uint32_t RawPaths::hop_meta(size_t i, size_t h) const { return keep_meta_ ? metas_[i * hops_ + h] : kNoMeta; }
uint64_t RawPaths::hop_type(size_t i, size_t h) const { return keep_meta_ ? types_[i * hops_ + h] : 0; }

std::vector<uint64_t> RawPaths::sequence(size_t i) const {
  std::vector<uint64_t> out{starts_[i]};
  if (tracked_ && keep_seq_) {
    out.insert(out.end(), seq_.begin() + static_cast<ptrdiff_t>(seq_off_[i]),
               seq_.begin() + static_cast<ptrdiff_t>(seq_off_[i + 1]));
  } else {
    const auto d = hop_dests(i);
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::vector<std::string> RawPaths::sequence_slugs(const core::ReadView& db, size_t i, size_t n) const {
  std::vector<std::string> out;
  if (tracked_ && !keep_seq_) return out;
  const std::vector<uint64_t> ids = sequence(i);
  n = std::min(n, ids.size());
  out.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const NodeData* nd = db.node_data(ids[k]);
    out.push_back(nd ? nd->slug : std::string());
  }
  return out;
}

RawPath RawPaths::get(const core::ReadView& db, size_t i) const {
  RawPath p;
  const auto d = hop_dests(i);
  p.hop_dests.assign(d.begin(), d.end());
  for (size_t h = 0; h < hops_; ++h) p.hop_end_pos.push_back(end_pos(i, h));
  if (keep_seq_) p.path_slugs = sequence_slugs(db, i, SIZE_MAX);
  p.start = starts_[i];
  return p;
}

void RawPaths::reserve(size_t n) {
  starts_.reserve(n);
  dests_.reserve(n * hops_);
  if (tracked_) ends_.reserve(n * hops_);
  if (keep_meta_) {
    metas_.reserve(n * hops_);
    types_.reserve(n * hops_);
  }
}

void RawPaths::push(uint64_t start, std::span<const uint64_t> dests, std::span<const uint32_t> ends,
                    std::span<const uint64_t> seq, std::span<const uint32_t> metas, std::span<const uint64_t> types) {
  starts_.push_back(start);
  dests_.insert(dests_.end(), dests.begin(), dests.end());
  if (tracked_) ends_.insert(ends_.end(), ends.begin(), ends.end());
  if (keep_meta_) {
    metas_.insert(metas_.end(), metas.begin(), metas.end());
    types_.insert(types_.end(), types.begin(), types.end());
  }
  if (tracked_ && keep_seq_) {
    if (seq_off_.empty()) seq_off_.push_back(0);
    seq_.insert(seq_.end(), seq.begin(), seq.end());
    seq_off_.push_back(seq_.size());
  }
}

uint64_t RawPaths::entries() const { return starts_.size() + dests_.size() + seq_.size(); }

void RawPaths::move_path(size_t from, size_t to) {
  starts_[to] = starts_[from];
  std::copy_n(dests_.begin() + static_cast<ptrdiff_t>(from * hops_), hops_,
              dests_.begin() + static_cast<ptrdiff_t>(to * hops_));
  if (tracked_)
    std::copy_n(ends_.begin() + static_cast<ptrdiff_t>(from * hops_), hops_,
                ends_.begin() + static_cast<ptrdiff_t>(to * hops_));
  if (keep_meta_) {
    std::copy_n(metas_.begin() + static_cast<ptrdiff_t>(from * hops_), hops_,
                metas_.begin() + static_cast<ptrdiff_t>(to * hops_));
    std::copy_n(types_.begin() + static_cast<ptrdiff_t>(from * hops_), hops_,
                types_.begin() + static_cast<ptrdiff_t>(to * hops_));
  }
  if (tracked_ && keep_seq_) {
    // Sequences vary in length; `to` < `from`, so the target range starts at
    // or before the source and copying forwards is safe.
    const uint64_t b = seq_off_[from], e = seq_off_[from + 1], at = seq_off_[to];
    std::copy(seq_.begin() + static_cast<ptrdiff_t>(b), seq_.begin() + static_cast<ptrdiff_t>(e),
              seq_.begin() + static_cast<ptrdiff_t>(at));
    seq_off_[to + 1] = at + (e - b);
  }
}

void RawPaths::truncate(size_t n) {
  if (n >= size()) return;
  starts_.resize(n);
  dests_.resize(n * hops_);
  if (tracked_) ends_.resize(n * hops_);
  if (keep_meta_) {
    metas_.resize(n * hops_);
    types_.resize(n * hops_);
  }
  if (tracked_ && keep_seq_) {
    seq_off_.resize(n + 1);
    seq_.resize(seq_off_[n]);
  }
}

// ---- start ---------------------------------------------------------------------

bool holds_start_key(const core::ReadView& db, const MatchStart::One& one, uint64_t id, const NodeData& nd) {
  // A record known to hold its slug's key needs no reading.
  if (const auto key = SlugKeys(db).of(nd)) return *key == one.key;
  static const std::string kKey = "_key";
  const std::optional<json::Value> v = node_fields(db, id, nd, std::span<const std::string>(&kKey, 1));
  const json::Value* k = v && v->is_object() ? v->get("_key") : nullptr;
  return k && k->is_string() && k->as_string() == one.key;
}

bool is_start_member(const core::ReadView& db, const MatchStart::One& one, uint64_t id, const NodeData& nd) {
  return seahash(std::string_view(nd.collection)) == one.label && holds_start_key(db, one, id, nd);
}

std::vector<uint64_t> resolve_match_start(const core::ReadView& db, const MatchStart& start) {
  if (const auto* one = std::get_if<MatchStart::One>(&start.v)) {
    if (!one->label) return db.node_data(one->id) ? std::vector<uint64_t>{one->id} : std::vector<uint64_t>{};
    // The label's member holding the key: the node under "label/key" when
    // every member lives under its collection's slugs, else any member.
    std::vector<uint64_t> out;
    if (!db.has_foreign_slugs(one->label)) {
      if (const NodeData* nd = db.node_data(one->id); nd && is_start_member(db, *one, one->id, *nd))
        out.push_back(one->id);
      // Members holding keys of their own may hold this one too: in member
      // order, as a scan of the members meets them. Most labels have none,
      // which one look-up tells.
      std::vector<uint64_t> others;
      if (db.has_own_key_members(one->label)) db.own_key_holders(one->label, one->key, others);
      if (!others.empty()) {
        for (uint64_t id : others)
          if (const NodeData* nd = db.node_data(id); id != one->id && nd && is_start_member(db, *one, id, *nd))
            out.push_back(id);
        in_member_order(db, one->label, out);
      }
    } else if (const auto* members = db.collection_members(one->label)) {
      InterruptPoll poll;
      for (uint64_t id : *members) {
        poll.step();
        if (const NodeData* nd = db.node_data(id); nd && holds_start_key(db, *one, id, *nd)) out.push_back(id);
      }
    }
    return out;
  }
  if (const auto* c = std::get_if<MatchStart::Collection>(&start.v)) {
    const auto* members = db.collection_members(c->id);
    return members ? *members : std::vector<uint64_t>{};
  }
  return db.all_hashes();
}

// ---- enumeration -----------------------------------------------------------------

namespace {

// A path under expansion, in flat form: the partial paths of one frontier
// share arrays; path p's destinations are dests[p*width, (p+1)*width).
struct Frontier {
  size_t width = 0;  // hops applied so far
  std::vector<uint64_t> starts;
  std::vector<uint64_t> dests;
  std::vector<uint32_t> ends;
  std::vector<uint32_t> metas;
  std::vector<uint64_t> types;    // with metas: the edge type each hop took
  std::vector<uint64_t> seq;      // tracked sequences (after the start)
  std::vector<uint64_t> seq_off;  // size()+1 entries when sequences are kept

  size_t size() const { return starts.size(); }
  uint64_t entries() const { return starts.size() + dests.size() + seq.size(); }
  // The node the next hop expands from.
  uint64_t current(size_t p) const { return width == 0 ? starts[p] : dests[p * width + width - 1]; }
  // The node a landing's join names on partial path p.
  uint64_t joined(size_t p, int32_t join) const { return join == 0 ? starts[p] : dests[p * width + join - 1]; }
  // The position the next appended node takes.
  uint64_t next_pos(size_t p, bool track) const {
    if (!track) return width + 1;
    return width == 0 ? 1 : uint64_t{ends[p * width + width - 1]} + 1;
  }
};

struct Walker {
  const core::ReadView& db;
  bool track;
  bool keep_seq;  // tracked sequences are kept (slugs asked)
  bool keep_meta;
  HopGate* gate = nullptr;  // the nodes' conditions, tested as the walk reaches them

  // Decides the gate for hop h on the peers the hop reaches from the
  // frontier, a slice at a time.
  void decide_peers(const Frontier& f, const HopSpec& hop, size_t h) const {
    if (!gate || !gate->tests(h)) return;
    std::vector<uint64_t> peers;
    bool sliced = false;
    InterruptPoll poll;
    for (size_t p = 0; p < f.size(); ++p) {
      poll.step();
      const auto* adj = adjacency(db, f.current(p), hop.backward);
      if (!adj) continue;
      for (const AdjEntry& e : *adj)
        if (hop.type_hash == 0 || e.edge_type == hop.type_hash) peers.push_back(e.peer);
      if (peers.size() >= (size_t{1} << 16)) {
        gate->decide(h, peers);
        peers.clear();
        sliced = true;
      }
    }
    // Peers that fit one slice are every node the hop reaches: decided at
    // once, without remembering which were decided.
    if (sliced)
      gate->decide(h, peers);
    else
      gate->decide_all(h, std::move(peers));
  }

  // Whether the hop may end at `node` on partial path p.
  bool lands(const Landing& l, const Frontier& f, size_t p, uint64_t node) const {
    if (l.join >= 0 && f.joined(p, l.join) != node) return false;
    if (!l.label) return true;
    const NodeData* nd = db.node_data(node);
    return nd && label_admits(l.label, *nd);
  }

  // Copies partial path p of `from` into `to` with one more hop.
  void extend(const Frontier& from, size_t p, Frontier& to, uint64_t node, uint32_t meta, uint64_t type,
              std::span<const uint64_t> trail) const {
    const size_t w = from.width;
    to.starts.push_back(from.starts[p]);
    to.dests.insert(to.dests.end(), from.dests.begin() + static_cast<ptrdiff_t>(p * w),
                    from.dests.begin() + static_cast<ptrdiff_t>(p * w + w));
    to.dests.push_back(node);
    const uint64_t steps = track ? std::max<size_t>(trail.size(), 1) : 1;
    if (track) {
      to.ends.insert(to.ends.end(), from.ends.begin() + static_cast<ptrdiff_t>(p * w),
                     from.ends.begin() + static_cast<ptrdiff_t>(p * w + w));
      to.ends.push_back(static_cast<uint32_t>(from.next_pos(p, track) + steps - 1));
    }
    if (keep_meta) {
      to.metas.insert(to.metas.end(), from.metas.begin() + static_cast<ptrdiff_t>(p * w),
                      from.metas.begin() + static_cast<ptrdiff_t>(p * w + w));
      to.metas.push_back(meta);
      to.types.insert(to.types.end(), from.types.begin() + static_cast<ptrdiff_t>(p * w),
                      from.types.begin() + static_cast<ptrdiff_t>(p * w + w));
      to.types.push_back(type);
    }
    if (track && keep_seq) {
      if (to.seq_off.empty()) to.seq_off.push_back(0);
      to.seq.insert(to.seq.end(), from.seq.begin() + static_cast<ptrdiff_t>(from.seq_off[p]),
                    from.seq.begin() + static_cast<ptrdiff_t>(from.seq_off[p + 1]));
      if (trail.empty())
        to.seq.push_back(node);
      else
        to.seq.insert(to.seq.end(), trail.begin(), trail.end());
      to.seq_off.push_back(to.seq.size());
    }
    if ((to.size() & 1023) == 0) check_budget(from.entries() + to.entries());
  }

  // `cut` bounds the walks kept (SIZE_MAX: all of them).
  Frontier fixed_hop(const Frontier& f, const HopSpec& hop, size_t h, const Landing& land, size_t cut) const {
    Frontier out;
    out.width = f.width + 1;
    if (cut == 0) return out;
    decide_peers(f, hop, h);
    const bool gated = gate && gate->tests(h);
    InterruptPoll poll;
    for (size_t p = 0; p < f.size(); ++p) {
      poll.step();
      const auto* adj = adjacency(db, f.current(p), hop.backward);
      if (!adj) continue;
      const uint64_t must = land.join >= 0 ? f.joined(p, land.join) : 0;
      for (const AdjEntry& e : *adj) {
        if (hop.type_hash != 0 && e.edge_type != hop.type_hash) continue;
        if (land.join >= 0 && e.peer != must) continue;
        const NodeData* nd = db.node_data(e.peer);
        if (!nd || !label_admits(land.label, *nd)) continue;
        if (gated && !gate->admits(h, e.peer)) continue;
        extend(f, p, out, e.peer, e.meta_idx, e.edge_type, {});
        if (out.size() >= cut) return out;
      }
    }
    return out;
  }

  Frontier var_hop(const Frontier& f, const HopSpec& hop, size_t h, const Landing& land, size_t cut) const {
    Frontier out;
    out.width = f.width + 1;
    if (hop.max_depth == 0 || cut == 0) return out;
    // Walks of one level: the partial path they grew from, the walk one
    // level up it extends, and the node reached; trails are read back
    // through the parents instead of being copied at every level.
    struct Pair {
      uint32_t path;
      uint32_t parent;
      uint64_t node;
    };
    InterruptPoll poll;
    std::vector<std::vector<Pair>> levels(1);
    levels[0].reserve(f.size());
    for (size_t p = 0; p < f.size(); ++p)
      levels[0].push_back({static_cast<uint32_t>(p), UINT32_MAX, f.current(p)});
    std::vector<std::pair<uint32_t, uint32_t>> accepted;  // (depth, index)
    const uint32_t first_kept = std::max<uint32_t>(hop.min_depth, 1);
    // Level entries are two words each.
    uint64_t held = f.entries() + 2 * levels[0].size();
    for (uint32_t d = 1; d <= hop.max_depth; ++d) {
      std::vector<Pair> next;
      const std::vector<Pair>& work = levels[d - 1];
      // A level that might outgrow the budget is counted before it is built,
      // so a refused walk never holds more than the budget.
      uint64_t bound = 0;
      for (const Pair& w : work) {
        poll.step();
        if (const auto* adj = adjacency(db, w.node, hop.backward)) bound += adj->size();
      }
      if (held + 2 * bound > kMaxPathEntries) {
        uint64_t exact = 0;
        for (const Pair& w : work) {
          poll.step();
          if (const auto* adj = adjacency(db, w.node, hop.backward))
            for (const AdjEntry& e : *adj) exact += follows(db, hop, e) ? 1 : 0;
        }
        check_budget(held + 2 * exact);
      }
      for (uint32_t wi = 0; wi < work.size(); ++wi) {
        poll.step();
        const Pair w = work[wi];
        const auto* adj = adjacency(db, w.node, hop.backward);
        if (!adj) continue;
        for (const AdjEntry& e : *adj) {
          if (!follows(db, hop, e)) continue;
          next.push_back({w.path, wi, e.peer});
        }
      }
      if (next.empty()) break;
      held += 2 * next.size();
      check_budget(held);
      levels.push_back(std::move(next));
      // Untracked walks read back only the accepted levels.
      if (!track && d - 1 < first_kept) {
        held -= 2 * levels[d - 1].size();
        std::vector<Pair>().swap(levels[d - 1]);
      }
      if (d >= first_kept) {
        // Walks go on through any node; only where a walk ends must it land
        // as the pattern says, and pass the conditions on its node.
        const bool gated = gate && gate->tests(h);
        if (gated) {
          std::vector<uint64_t> ends;
          ends.reserve(levels[d].size());
          for (const Pair& w : levels[d]) ends.push_back(w.node);
          gate->decide(h, ends);
        }
        for (uint32_t i = 0; i < levels[d].size(); ++i) {
          poll.step();
          if (gated && !gate->admits(h, levels[d][i].node)) continue;
          if (land.free() || lands(land, f, levels[d][i].path, levels[d][i].node)) accepted.emplace_back(d, i);
        }
        if (accepted.size() >= cut) {
          accepted.resize(cut);
          break;
        }
      }
    }
    // What the copies will hold, checked before any is made.
    uint64_t need = f.entries();
    for (const auto& [depth, idx] : accepted) {
      poll.step();
      const uint32_t p = levels[depth][idx].path;
      need += out.width + 1;
      if (track && keep_seq) need += (f.seq_off[p + 1] - f.seq_off[p]) + depth;
    }
    check_budget(need);
    std::vector<uint64_t> trail;
    for (const auto& [depth, idx] : accepted) {
      const Pair& pr = levels[depth][idx];
      trail.clear();
      if (track) {
        // The walk's nodes, read back through the parents to the hop's first
        // node.
        const Pair* cur = &pr;
        for (uint32_t l = depth;; --l) {
          trail.push_back(cur->node);
          if (l == 1) break;
          cur = &levels[l - 1][cur->parent];
        }
        std::reverse(trail.begin(), trail.end());
      }
      extend(f, pr.path, out, pr.node, kNoMeta, 0, trail);
    }
    return out;
  }
};

}  // namespace

RawPaths collect_raw_paths_opts(const core::ReadView& db, std::span<const uint64_t> start_ids,
                                std::span<const HopSpec> hops, std::optional<size_t> limit, bool track_var_paths,
                                bool keep_slugs, bool keep_meta, std::span<const int32_t> joins, HopGate* gate) {
  RawPaths out(static_cast<uint32_t>(hops.size()), track_var_paths, keep_slugs, keep_meta);
  if (start_ids.empty() || hops.empty()) return out;
  Walker walker{db, track_var_paths, keep_slugs, keep_meta, gate && !gate->empty() ? gate : nullptr};
  const std::vector<Landing> lands = landings(hops, joins);
  Frontier f;
  InterruptPoll poll;
  for (uint64_t id : start_ids) {
    poll.step();
    if (!db.node_data(id)) continue;
    f.starts.push_back(id);
  }
  if (track_var_paths && keep_slugs) f.seq_off.assign(f.size() + 1, 0);
  check_budget(f.entries());
  for (size_t h = 0; h < hops.size() && f.size() > 0; ++h) {
    // A hop copies every path so far: a long pattern is worth stopping
    // between two, however few paths it holds.
    check_interrupt();
    const size_t cut = h + 1 == hops.size() ? limit.value_or(SIZE_MAX) : SIZE_MAX;
    f = hops[h].max_depth == 1 ? walker.fixed_hop(f, hops[h], h, lands[h], cut)
                               : walker.var_hop(f, hops[h], h, lands[h], cut);
  }
  if (f.width != hops.size()) return out;
  // The last frontier has the stored layout already: its arrays move over.
  out.starts_ = std::move(f.starts);
  out.dests_ = std::move(f.dests);
  if (track_var_paths) out.ends_ = std::move(f.ends);
  if (keep_meta) {
    out.metas_ = std::move(f.metas);
    out.types_ = std::move(f.types);
  }
  if (track_var_paths && keep_slugs) {
    out.seq_ = std::move(f.seq);
    out.seq_off_ = std::move(f.seq_off);
  }
  return out;
}

// ---- reverse anchor ------------------------------------------------------------------

const std::string* reverse_anchor_key(const core::ReadView& db, std::span<const HopSpec> hops,
                                      std::span<const DestWhere> where, std::span<const int32_t> joins) {
  if (hops.size() != 1 || hops[0].max_depth != 1 || hops[0].backward || !joins.empty()) return nullptr;
  const HopSpec& hop = hops[0];
  // Without a collection the bare key names no slug; the walk forwards
  // answers instead.
  if (!hop.dest_collection) return nullptr;
  for (const DestWhere& w : where) {
    if (w.var != hop.dest_var || w.field != "_key" || w.op != CmpOp::Eq) continue;
    const auto* lit = std::get_if<WhereValue::Lit>(&w.val.v);
    if (!lit || !lit->value.is_string()) continue;
    // The node under "collection/key" is the one member holding the key
    // only when every member lives under its collection's slugs with its
    // slug's key.
    const uint64_t label = seahash(*hop.dest_collection);
    if (db.has_foreign_slugs(label) || db.has_own_key_members(label)) return nullptr;
    return &lit->value.as_string();
  }
  return nullptr;
}

RawPaths reverse_anchor_paths(const core::ReadView& db, std::span<const uint64_t> start_ids, std::span<const HopSpec> hops,
                              std::span<const DestWhere> where) {
  const HopSpec& hop = hops[0];
  const std::string* key = reverse_anchor_key(db, hops, where, {});
  RawPaths out(1, false, true, true);
  // The labelled destination is the one node of that collection and key.
  const uint64_t dest = db.node_id(*hop.dest_collection + "/" + *key);
  const NodeData* nd = db.node_data(dest);
  if (!nd || !label_admits(hop_label(hop), *nd)) return out;
  // The sources that reach it; the paths come out in the order the forward
  // walk would give them (start order, then adjacency order).
  absl::flat_hash_set<uint64_t> sources;
  if (const auto* in = db.rev_edges(dest))
    for (const AdjEntry& e : *in)
      if (hop.type_hash == 0 || e.edge_type == hop.type_hash) sources.insert(e.peer);
  if (sources.empty()) return out;
  InterruptPoll poll;
  for (uint64_t s : start_ids) {
    poll.step();
    if (!sources.contains(s) || !db.node_data(s)) continue;
    const auto* adj = db.fwd_edges(s);
    if (!adj) continue;
    for (const AdjEntry& e : *adj) {
      if (e.peer != dest || (hop.type_hash != 0 && e.edge_type != hop.type_hash)) continue;
      const uint32_t meta = e.meta_idx;
      const uint64_t type = e.edge_type;
      out.push(s, std::span<const uint64_t>(&dest, 1), {}, {}, std::span<const uint32_t>(&meta, 1),
               std::span<const uint64_t>(&type, 1));
    }
  }
  return out;
}

// ---- statement questions ------------------------------------------------------------

namespace {

bool item_reads(const MatchAggReturn& item, std::string_view v) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, MatchAggReturn::CountStar> || std::is_same_v<T, MatchAggReturn::Now>) {
          return false;
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Numeric>) {
          return x.expr.references_var(v);
        } else if constexpr (std::is_same_v<T, MatchAggReturn::Case>) {
          for (const auto& b : x.branches)
            if (b.first.var == v) return true;
          return false;
        } else {
          return x.var == v;
        }
      },
      item.v);
}

}  // namespace

std::vector<int32_t> pattern_joins(const std::optional<std::string>& start_var, std::span<const HopSpec> hops) {
  std::vector<int32_t> out;
  // Hop h's destination is tied to `to` (0 the start, k + 1 hop k).
  const auto tie = [&](size_t h, int32_t to) {
    if (out.empty()) out.assign(hops.size(), -1);
    out[h] = to;
  };
  // The earliest binding of each name: every later one must equal it. Most
  // patterns have a few hops, whose names are compared with the earlier ones
  // in place; a pattern may have up to the hop limit of hops, whose names
  // are looked up instead.
  constexpr size_t kCompared = 16;
  if (hops.size() <= kCompared) {
    for (size_t h = 0; h < hops.size(); ++h) {
      const std::string& v = hops[h].dest_var;
      if (start_var && v == *start_var) {
        tie(h, 0);
        continue;
      }
      for (size_t k = 0; k < h; ++k)
        if (hops[k].dest_var == v) {
          tie(h, static_cast<int32_t>(k) + 1);
          break;
        }
    }
    return out;
  }
  absl::flat_hash_map<std::string_view, int32_t> first;
  first.reserve(hops.size() + 1);
  if (start_var) first.emplace(*start_var, 0);
  InterruptPoll poll;
  for (size_t h = 0; h < hops.size(); ++h) {
    poll.step();
    const auto [it, fresh] = first.try_emplace(hops[h].dest_var, static_cast<int32_t>(h) + 1);
    if (!fresh) tie(h, it->second);
  }
  return out;
}

bool stmt_needs_var_path(const MatchAggStmt& stmt) {
  std::vector<std::string_view> vars;
  for (const HopSpec& h : stmt.hops)
    if (h.max_depth > 1 && h.edge_var) vars.push_back(*h.edge_var);
  for (std::string_view v : vars) {
    for (const auto& [item, name] : stmt.returns)
      if (item_reads(item, v)) return true;
    for (const DestWhere& w : stmt.dest_where)
      if (w.var == v) return true;
    if (stmt.group_by)
      for (const auto& [gv, gf] : *stmt.group_by)
        if (gv == v) return true;
    if (stmt.order_by) {
      const std::string& key = stmt.order_by->first;
      const size_t dot = key.find('.');
      if (dot != std::string::npos && std::string_view(key).substr(0, dot) == v) return true;
    }
  }
  return false;
}

bool math_refs_edge_field(const MathExpr& expr, std::span<const std::string> edge_vars) {
  std::vector<std::pair<std::string, std::string>> fields;
  expr.collect_fields(fields);
  for (const auto& [var, field] : fields) {
    if (field == "_path_keys" || field == "_depth") continue;
    if (std::find(edge_vars.begin(), edge_vars.end(), var) != edge_vars.end()) return true;
  }
  return false;
}

}  // namespace morvane::query
