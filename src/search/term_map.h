// The term map: an ordered map from byte strings to u64 values, kept as one
// immutable byte image (an acyclic finite-state transducer). The search index
// stores each term's bitmap-record offset in it; the image travels unchanged
// inside "search.bin". The byte layout is documented in term_map.cc.
//
// Three operations use an image: TermMapBuilder builds one from keys given in
// ascending order; TermMap::get finds one key's value; TermMap::search walks
// every key a LevenshteinAutomaton accepts, in ascending bytewise order.
// Readers work on the image bytes as they are and never read outside them,
// whatever the bytes hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

namespace morvane::search::term_map {

inline constexpr uint64_t kWrittenVersion = 3;

// Builds an image from (key, value) pairs given in strictly ascending bytewise
// order of the keys. Identical sub-trees are shared through a small cache.
class TermMapBuilder {
 public:
  // `version` 1 or 2 writes the older layouts (no checksum; version 1 without
  // the 256-byte index), which readers still accept; the engine writes 3.
  explicit TermMapBuilder(uint64_t version = kWrittenVersion);
  ~TermMapBuilder();
  TermMapBuilder(const TermMapBuilder&) = delete;
  TermMapBuilder& operator=(const TermMapBuilder&) = delete;

  // Throws morvane::Error when the key is not greater than the previous one.
  void insert(std::string_view key, uint64_t value);
  // Completes the image and returns it; the builder is spent afterwards.
  std::vector<uint8_t> finish();

 private:
  struct Impl;
  Impl* impl_;
};

// Builds the image of keys already sorted and distinct (a convenience for tests
// and callers that hold the whole map).
std::vector<uint8_t> build_image(std::span<const std::pair<std::string, uint64_t>> sorted);

// A deterministic automaton over Unicode scalar values accepting exactly the
// strings within `max_edits` insertions, deletions and substitutions of one
// character from the query term (a transposition costs two).
//
// States are the distinct non-empty sets of (term position, edits used) pairs
// that remain after dropping pairs subsumed by a cheaper one; the empty set is
// the dead state and is not stored. Building fails when the automaton would
// hold more than kMaxStates states. A term whose automaton cannot come near
// that limit has its states completed as they are first used instead of up
// front, so an automaton must not be used by two threads at once.
class LevenshteinAutomaton {
 public:
  static constexpr size_t kMaxStates = 10'000;
  static constexpr int32_t kDead = -1;

  // Absent when the term is not valid UTF-8 or more than kMaxStates states
  // would be needed.
  static std::optional<LevenshteinAutomaton> build(std::string_view term, uint32_t max_edits);

  ~LevenshteinAutomaton();
  LevenshteinAutomaton(LevenshteinAutomaton&&) noexcept;
  LevenshteinAutomaton& operator=(LevenshteinAutomaton&&) noexcept;

  int32_t start() const { return 0; }
  // The states found so far.
  size_t state_count() const { return states_.size(); }
  // The state after reading scalar value `ch`, or kDead.
  int32_t step(int32_t state, uint32_t ch) const {
    const State& st = ready(state);
    const uint32_t* begin = chars_.data() + st.first;
    const uint32_t* end = begin + st.count;
    for (const uint32_t* p = begin; p != end; ++p) {
      if (*p == ch) return targets_[p - chars_.data()];
      if (*p > ch) break;
    }
    return st.other;
  }
  bool accepting(int32_t state) const { return ready(state).accepting; }
  // Whether the automaton accepts `key` (false for bytes that are not UTF-8).
  bool accepts(std::string_view key) const;
  // Whether some character whose UTF-8 encoding begins with `prefix` (a
  // proper prefix of a valid encoding) leads to a live state.
  bool live_after_prefix(int32_t state, const uint8_t* prefix, size_t len) const;
  // When every character outside the explicit transitions leads to the dead
  // state, sets `only` to the ascending first UTF-8 bytes of the characters
  // that lead to a live state and returns true; false when any byte may do.
  // `only` stays valid until a state is used for the first time.
  bool first_bytes(int32_t state, std::span<const uint8_t>* only) const {
    const State& st = ready(state);
    if (st.other != kDead) return false;
    *only = std::span<const uint8_t>(first_bytes_.data() + st.first_byte, st.first_byte_count);
    return true;
  }
  // No accepted string is longer than this many UTF-8 bytes.
  uint64_t max_key_bytes() const { return max_key_bytes_; }

 private:
  struct State {
    uint32_t first;      // index of its first explicit transition in chars_/targets_
    uint32_t count;      // number of explicit transitions (sorted by character)
    int32_t other;       // target for every character without an explicit transition
    bool accepting;
    bool complete;       // false until the fields above are filled in
    uint32_t first_byte;        // see first_bytes(): index into first_bytes_
    uint32_t first_byte_count;  // and length there
  };
  struct Pending;

  LevenshteinAutomaton();
  const State& ready(int32_t state) const {
    if (!states_[state].complete) complete(state);
    return states_[state];
  }
  // Fills in the state's transitions, adding the states they lead to; false
  // when that would make more than kMaxStates states.
  bool complete(int32_t state) const;
  std::optional<int32_t> intern_next() const;

  // Grown as states are completed.
  mutable std::vector<State> states_;
  mutable std::vector<uint32_t> chars_;
  mutable std::vector<int32_t> targets_;
  mutable std::vector<uint8_t> first_bytes_;
  mutable std::unique_ptr<Pending> pending_;  // absent once every state is complete
  uint64_t max_key_bytes_ = 0;
};

// A view of one image. Opening checks the header and the footer only; node
// bytes are checked as they are read, and a node that does not fit the image
// reads as absent.
class TermMap {
 public:
  // Absent when the image is unusable: shorter than 36 bytes, of a version
  // other than 1, 2 or 3, or with a root address that names no node.
  static std::optional<TermMap> open(std::span<const uint8_t> image);

  uint64_t version() const { return version_; }
  uint64_t root() const { return root_; }
  uint64_t key_count() const { return key_count_; }

  std::optional<uint64_t> get(std::string_view key) const;

  // Calls `emit` with every key the automaton accepts and its value, in
  // ascending bytewise order of the keys.
  void search(const LevenshteinAutomaton& automaton,
              absl::FunctionRef<void(std::string_view key, uint64_t value)> emit) const;

  // Every key with its value, in ascending order (for checks and tools).
  // Like search, it enters no more nodes than a sound image could need.
  void for_each(absl::FunctionRef<void(std::string_view key, uint64_t value)> emit) const;

 private:
  struct Node;
  bool read_node(uint64_t addr, Node* node) const;
  uint64_t final_output(const Node& node) const;
  template <class Cursor>
  struct Child;
  template <class Cursor, class Feed, class Narrow, class Push>
  void expand(const Node& node, uint64_t sum, const Cursor& cursor, Feed& feed, Narrow& narrow, Push push) const;
  template <class Cursor, class Feed, class Accept, class Narrow>
  void walk(Cursor start, Feed feed, Accept accept, Narrow narrow, uint64_t budget,
            absl::FunctionRef<void(std::string_view, uint64_t)> emit) const;
  template <class Cursor, class Feed, class Accept, class Narrow>
  bool walk_levels(Cursor start, Feed feed, Accept accept, Narrow narrow, uint64_t budget,
                   absl::FunctionRef<void(std::string_view, uint64_t)> emit) const;
  std::optional<uint32_t> find_input(const Node& node, uint8_t byte) const;
  bool transition(const Node& node, uint32_t i, uint8_t* input, uint64_t* output,
                  uint64_t* target) const;

  const uint8_t* data_ = nullptr;
  uint64_t nodes_end_ = 0;  // nodes lie below this position
  uint64_t version_ = 0;
  uint64_t root_ = 0;
  uint64_t key_count_ = 0;
};

// Exact lookup straight on an image; absent for an unusable image.
std::optional<uint64_t> lookup(std::span<const uint8_t> image, std::string_view key);

}  // namespace morvane::search::term_map
