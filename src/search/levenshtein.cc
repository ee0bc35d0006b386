// The Levenshtein automaton of the term map's fuzzy search.
//
// Construction: the nondeterministic automaton's positions are pairs (i, e):
// i characters of the term matched with e edits spent. A deterministic state
// is the set of positions reachable after a prefix, with every position that
// a cheaper one subsumes removed ((i, e) subsumes (j, f) when f > e and
// |i - j| <= f - e). From a state only the characters of the term within
// reach of its positions behave differently; every other character behaves
// alike, so each state stores a few explicit transitions and one transition
// for "any other character". The empty set is the dead state and is neither
// stored nor counted. A state is found when a transition first leads to it
// and completed when its own transitions are worked out: all of them
// breadth-first from {(0, 0)} at build time, stopping once a
// (kMaxStates + 1)-th state would be needed, unless the term is short enough
// that no automaton of its length can need that many; then each state is
// completed when a search first reaches it.
#include <algorithm>
#include <cstring>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "common/utf8.h"
#include "search/term_map.h"

namespace morvane::search::term_map {

namespace {

// Decodes valid UTF-8 into scalar values; false on any malformed sequence.
bool decode_utf8(std::string_view s, std::vector<uint32_t>* out) {
  for (size_t i = 0; i < s.size();) {
    utf8::Decoded c = utf8::decode(s, i);
    if (!c.valid) return false;
    out->push_back(static_cast<uint32_t>(c.cp));
    i += c.len;
  }
  return true;
}

// A position of the nondeterministic automaton: `i` characters of the term
// matched with `e` edits spent.
struct Pos {
  uint32_t i;
  uint32_t e;
  bool operator==(const Pos&) const = default;
  bool operator<(const Pos& o) const { return i != o.i ? i < o.i : e < o.e; }
};

// (i, e) makes (j, f) redundant when f > e and |i - j| <= f - e: whatever
// (j, f) can still accept, (i, e) accepts too.
bool subsumes(const Pos& a, const Pos& b) {
  if (b.e <= a.e) return false;
  uint32_t dist = a.i > b.i ? a.i - b.i : b.i - a.i;
  return dist <= b.e - a.e;
}

void normalize(std::vector<Pos>* set) {
  std::sort(set->begin(), set->end());
  set->erase(std::unique(set->begin(), set->end()), set->end());
  // Reused between calls: an automaton build normalizes a few sets per state.
  static thread_local std::vector<Pos> kept;
  kept.clear();
  for (const Pos& p : *set) {
    bool redundant = false;
    for (const Pos& q : *set) {
      if (subsumes(q, p)) {
        redundant = true;
        break;
      }
    }
    if (!redundant) kept.push_back(p);
  }
  set->swap(kept);
}

struct PosSetHash {
  size_t operator()(const std::vector<Pos>& v) const {
    uint64_t h = 0xCBF29CE484222325ull;
    for (const Pos& p : v) {
      h = (h ^ p.i) * 0x100000001B3ull;
      h = (h ^ p.e) * 0x100000001B3ull;
    }
    return static_cast<size_t>(h);
  }
};

// Reads scalar value `c` from every position of `from`. `c` may be a value
// that matches no character of the term (the "any other character" class).
void advance(const std::vector<Pos>& from, const std::vector<uint32_t>& term, uint32_t d,
             uint32_t c, std::vector<Pos>* to) {
  to->clear();
  const uint32_t n = static_cast<uint32_t>(term.size());
  for (const Pos& p : from) {
    if (p.i < n && term[p.i] == c) to->push_back({p.i + 1, p.e});
    if (p.e < d) {
      to->push_back({p.i, p.e + 1});                  // the key has an extra character
      if (p.i < n) to->push_back({p.i + 1, p.e + 1});  // substitution
      // Skip k term characters (deletions), then match c.
      for (uint32_t k = 1; k <= d - p.e && p.i + k < n; ++k) {
        if (term[p.i + k] == c) to->push_back({p.i + k + 1, p.e + k});
      }
    }
  }
  normalize(to);
}

// After m characters every position (i, e) has |i - m| <= e <= d, and a set
// keeps at most one position per i, so the sets possible after m characters
// number at most the product over offsets o = i - m in [-d, d] of
// d - |o| + 2 (absent, or e from |o| to d); no live set follows more than
// n + d characters. This bounds the states of the whole automaton.
bool states_bounded_by_limit(uint32_t n, uint32_t d) {
  const uint64_t limit = LevenshteinAutomaton::kMaxStates;
  uint64_t bound = uint64_t{n} + d + 1;
  if (bound > limit) return false;
  for (int64_t o = -int64_t{d}; o <= int64_t{d}; ++o) {
    bound *= uint64_t{d} - static_cast<uint64_t>(o < 0 ? -o : o) + 2;
    if (bound > limit) return false;
  }
  return true;
}

}  // namespace

// The term and the sets of the states found, kept while some state is not
// complete yet. The sets lie back to back in one pool (state k's set is
// pool[offsets[k], offsets[k + 1])) and are found again through their
// hashes: one allocation per growth instead of two per state.
struct LevenshteinAutomaton::Pending {
  std::vector<uint32_t> chars;
  uint32_t d = 0;
  std::vector<Pos> pool;
  std::vector<size_t> offsets{0};
  std::vector<int32_t> same_hash;  // state -> an earlier state with the same hash, or -1
  absl::flat_hash_map<uint64_t, int32_t> by_hash;
  std::vector<Pos> next, cur;  // scratch
  std::vector<uint32_t> relevant;
};

LevenshteinAutomaton::LevenshteinAutomaton() = default;
LevenshteinAutomaton::~LevenshteinAutomaton() = default;
LevenshteinAutomaton::LevenshteinAutomaton(LevenshteinAutomaton&&) noexcept = default;
LevenshteinAutomaton& LevenshteinAutomaton::operator=(LevenshteinAutomaton&&) noexcept = default;

// The one place where states are counted toward the limit.
std::optional<int32_t> LevenshteinAutomaton::intern_next() const {
  Pending& p = *pending_;
  const std::vector<Pos>& set = p.next;
  if (set.empty()) return kDead;
  const uint64_t h = PosSetHash{}(set);
  auto [it, fresh] = p.by_hash.try_emplace(h, -1);
  for (int32_t k = it->second; k >= 0; k = p.same_hash[k]) {
    if (std::equal(set.begin(), set.end(), p.pool.begin() + p.offsets[k], p.pool.begin() + p.offsets[k + 1])) {
      return k;
    }
  }
  if (states_.size() >= kMaxStates) return std::nullopt;
  const int32_t id = static_cast<int32_t>(states_.size());
  p.same_hash.push_back(it->second);
  it->second = id;
  p.pool.insert(p.pool.end(), set.begin(), set.end());
  p.offsets.push_back(p.pool.size());
  states_.push_back(State{});
  return id;
}

// Never fails for an automaton built lazily: its states are bounded below the
// limit.
bool LevenshteinAutomaton::complete(int32_t s) const {
  constexpr uint32_t kOther = 0x110000;  // no scalar value: matches no term character
  Pending& p = *pending_;
  const std::vector<uint32_t>& chars = p.chars;
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const uint32_t d = p.d;
  std::vector<Pos>& cur = p.cur;
  std::vector<Pos>& next = p.next;
  std::vector<uint32_t>& relevant = p.relevant;
  cur.assign(p.pool.begin() + p.offsets[s], p.pool.begin() + p.offsets[s + 1]);  // `pool` may grow below
  State st{};
  st.first = static_cast<uint32_t>(chars_.size());
  st.accepting = false;
  relevant.clear();
  for (const Pos& q : cur) {
    // Accepting when the rest of the term can be deleted within the budget.
    if (n - q.i <= d - q.e) st.accepting = true;
    for (uint32_t k = 0; k <= d - q.e && q.i + k < n; ++k) relevant.push_back(chars[q.i + k]);
  }
  std::sort(relevant.begin(), relevant.end());
  relevant.erase(std::unique(relevant.begin(), relevant.end()), relevant.end());
  advance(cur, chars, d, kOther, &next);
  std::optional<int32_t> other = intern_next();
  if (!other) return false;
  st.other = *other;
  for (uint32_t c : relevant) {
    advance(cur, chars, d, c, &next);
    std::optional<int32_t> target = intern_next();
    if (!target) return false;
    if (*target == st.other) continue;
    chars_.push_back(c);
    targets_.push_back(*target);
  }
  st.count = static_cast<uint32_t>(chars_.size()) - st.first;
  st.first_byte = static_cast<uint32_t>(first_bytes_.size());
  if (st.other == kDead) {
    for (uint32_t k = st.first; k < st.first + st.count; ++k) {
      if (targets_[k] == kDead) continue;
      std::string enc;
      utf8::append(enc, static_cast<char32_t>(chars_[k]));
      first_bytes_.push_back(static_cast<uint8_t>(enc[0]));
    }
    std::sort(first_bytes_.begin() + st.first_byte, first_bytes_.end());
    first_bytes_.erase(std::unique(first_bytes_.begin() + st.first_byte, first_bytes_.end()), first_bytes_.end());
  }
  st.first_byte_count = static_cast<uint32_t>(first_bytes_.size()) - st.first_byte;
  st.complete = true;
  states_[s] = st;
  return true;
}

std::optional<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view term,
                                                                uint32_t max_edits) {
  LevenshteinAutomaton a;
  a.pending_ = std::make_unique<Pending>();
  Pending& p = *a.pending_;
  if (!decode_utf8(term, &p.chars)) return std::nullopt;
  const auto n = static_cast<uint32_t>(p.chars.size());
  p.d = max_edits;
  a.max_key_bytes_ = 4 * (uint64_t{n} + max_edits);
  // Room for the states of a typical term at d = 2, found one by one.
  a.states_.reserve(256);
  a.chars_.reserve(1024);
  a.targets_.reserve(1024);
  p.pool.reserve(1024);
  p.offsets.reserve(257);
  p.same_hash.reserve(256);
  p.by_hash.reserve(256);
  p.next = {{0, 0}};
  if (!a.intern_next()) return std::nullopt;
  // When the states cannot outgrow the limit, each is completed only once a
  // search reaches it: a search over a vocabulary reaches about half of
  // them. Otherwise every state is completed now, breadth-first, so that a
  // term needing too many is refused here.
  if (states_bounded_by_limit(n, max_edits)) return a;
  for (size_t s = 0; s < a.states_.size(); ++s) {
    if (!a.complete(static_cast<int32_t>(s))) return std::nullopt;
  }
  a.pending_.reset();
  return a;
}

bool LevenshteinAutomaton::live_after_prefix(int32_t state, const uint8_t* prefix,
                                             size_t len) const {
  const State& st = ready(state);
  if (st.other != kDead) return true;
  for (uint32_t k = 0; k < st.count; ++k) {
    if (targets_[st.first + k] == kDead) continue;
    std::string enc;
    utf8::append(enc, static_cast<char32_t>(chars_[st.first + k]));
    if (enc.size() > len && std::memcmp(enc.data(), prefix, len) == 0) return true;
  }
  return false;
}

bool LevenshteinAutomaton::accepts(std::string_view key) const {
  int32_t state = start();
  for (size_t at = 0; at < key.size();) {
    const utf8::Decoded d = utf8::decode(key, at);
    if (!d.valid) return false;
    state = step(state, static_cast<uint32_t>(d.cp));
    if (state == kDead) return false;
    at += d.len;
  }
  return accepting(state);
}

}  // namespace morvane::search::term_map
