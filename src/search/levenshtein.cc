// The Levenshtein automaton of the term map's fuzzy search.
//
// Construction: the nondeterministic automaton's positions are pairs (i, e):
// i characters of the term matched with e edits spent. A deterministic state
// is the set of positions reachable after a prefix, with every position that
// a cheaper one subsumes removed ((i, e) subsumes (j, f) when f > e and
// |i - j| <= f - e). From a state only the characters of the term within
// reach of its positions behave differently; every other character behaves
// alike, so each state stores a few explicit transitions and one transition
// for "any other character". States are built breadth-first from {(0, 0)};
// the empty set is the dead state and is neither stored nor counted, and the
// build stops once a (kMaxStates + 1)-th state would be needed.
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

}  // namespace

std::optional<LevenshteinAutomaton> LevenshteinAutomaton::build(std::string_view term,
                                                                uint32_t max_edits) {
  std::vector<uint32_t> chars;
  if (!decode_utf8(term, &chars)) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(chars.size());
  const uint32_t d = max_edits;
  constexpr uint32_t kOther = 0x110000;  // no scalar value: matches no term character

  LevenshteinAutomaton a;
  a.max_key_bytes_ = 4 * (uint64_t{n} + d);
  // The sets of the states, back to back in one pool (state k's set is
  // pool[offsets[k], offsets[k + 1])), found again through their hashes:
  // one allocation per growth instead of two per state.
  std::vector<Pos> pool;
  std::vector<size_t> offsets{0};
  std::vector<int32_t> same_hash;  // state -> an earlier state with the same hash, or -1
  absl::flat_hash_map<uint64_t, int32_t> by_hash;
  auto state_count = [&] { return offsets.size() - 1; };
  // The one place where states are counted toward the limit.
  auto intern = [&](std::vector<Pos>& set) -> std::optional<int32_t> {
    if (set.empty()) return kDead;
    const uint64_t h = PosSetHash{}(set);
    auto [it, fresh] = by_hash.try_emplace(h, -1);
    for (int32_t k = it->second; k >= 0; k = same_hash[k]) {
      if (std::equal(set.begin(), set.end(), pool.begin() + offsets[k], pool.begin() + offsets[k + 1])) return k;
    }
    if (state_count() >= kMaxStates) return std::nullopt;
    const int32_t id = static_cast<int32_t>(state_count());
    same_hash.push_back(it->second);
    it->second = id;
    pool.insert(pool.end(), set.begin(), set.end());
    offsets.push_back(pool.size());
    return id;
  };
  std::vector<Pos> start{{0, 0}};
  if (!intern(start)) return std::nullopt;

  std::vector<Pos> next, cur;
  std::vector<uint32_t> relevant;
  for (size_t s = 0; s < state_count(); ++s) {
    cur.assign(pool.begin() + offsets[s], pool.begin() + offsets[s + 1]);  // `pool` may grow below
    State st{};
    st.first = static_cast<uint32_t>(a.chars_.size());
    st.accepting = false;
    relevant.clear();
    for (const Pos& p : cur) {
      // Accepting when the rest of the term can be deleted within the budget.
      if (n - p.i <= d - p.e) st.accepting = true;
      for (uint32_t k = 0; k <= d - p.e && p.i + k < n; ++k) relevant.push_back(chars[p.i + k]);
    }
    std::sort(relevant.begin(), relevant.end());
    relevant.erase(std::unique(relevant.begin(), relevant.end()), relevant.end());
    advance(cur, chars, d, kOther, &next);
    std::optional<int32_t> other = intern(next);
    if (!other) return std::nullopt;
    st.other = *other;
    for (uint32_t c : relevant) {
      advance(cur, chars, d, c, &next);
      std::optional<int32_t> target = intern(next);
      if (!target) return std::nullopt;
      if (*target == st.other) continue;
      a.chars_.push_back(c);
      a.targets_.push_back(*target);
    }
    st.count = static_cast<uint32_t>(a.chars_.size()) - st.first;
    st.first_byte = static_cast<uint32_t>(a.first_bytes_.size());
    if (st.other == kDead) {
      for (uint32_t k = st.first; k < st.first + st.count; ++k) {
        if (a.targets_[k] == kDead) continue;
        std::string enc;
        utf8::append(enc, static_cast<char32_t>(a.chars_[k]));
        a.first_bytes_.push_back(static_cast<uint8_t>(enc[0]));
      }
      std::sort(a.first_bytes_.begin() + st.first_byte, a.first_bytes_.end());
      a.first_bytes_.erase(std::unique(a.first_bytes_.begin() + st.first_byte, a.first_bytes_.end()),
                           a.first_bytes_.end());
    }
    st.first_byte_count = static_cast<uint32_t>(a.first_bytes_.size()) - st.first_byte;
    a.states_.push_back(st);
  }
  return a;
}

int32_t LevenshteinAutomaton::step(int32_t state, uint32_t ch) const {
  const State& st = states_[state];
  const uint32_t* begin = chars_.data() + st.first;
  const uint32_t* end = begin + st.count;
  for (const uint32_t* p = begin; p != end; ++p) {
    if (*p == ch) return targets_[p - chars_.data()];
    if (*p > ch) break;
  }
  return st.other;
}

bool LevenshteinAutomaton::first_bytes(int32_t state, std::span<const uint8_t>* only) const {
  const State& st = states_[state];
  if (st.other != kDead) return false;
  *only = std::span<const uint8_t>(first_bytes_.data() + st.first_byte, st.first_byte_count);
  return true;
}

bool LevenshteinAutomaton::live_after_prefix(int32_t state, const uint8_t* prefix,
                                             size_t len) const {
  const State& st = states_[state];
  if (st.other != kDead) return true;
  for (uint32_t k = 0; k < st.count; ++k) {
    if (targets_[st.first + k] == kDead) continue;
    std::string enc;
    utf8::append(enc, static_cast<char32_t>(chars_[st.first + k]));
    if (enc.size() > len && std::memcmp(enc.data(), prefix, len) == 0) return true;
  }
  return false;
}

}  // namespace morvane::search::term_map
