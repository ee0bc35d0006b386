// The GiST trigram-signature index of one string-valued field path.
//
// Each document carries a 96-bit signature with bit (trigram key mod 96)
// set for each of its trigrams (trigram.h); a pattern's signature is made
// the same way, and every document whose signature holds all the pattern's
// bits is a candidate. The index keeps each document's text so that it can
// check its own candidates without reading payloads: the match form
// (unicode::match_form) for ILIKE, and the original too when it differs, so
// that LIKE stays case-sensitive.
//
// Every document gets an entry, also one whose text is too short to have a
// trigram (its signature is empty): a pattern without trigrams lists every
// document, and the short texts must be among them.
//
// Built whole by the engine for every string leaf path of every payload, then
// kept current by the engine's writes (put_doc, erase).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "text_index/query.h"

namespace morvane::json {
class Value;
}

namespace morvane::text_index::gist {

// A document to index: node id and text.
using TextDoc = std::pair<std::uint64_t, std::string>;

// Bit h is bit h of word 0 for h < 64, bit h - 64 of word 1 for h < 96.
using Signature = std::array<std::uint64_t, 2>;

inline constexpr std::uint32_t kSignatureBits = 96;

class GiSTIndex {
 public:
  GiSTIndex() = default;

  // A later pair with the same id replaces the earlier one.
  static GiSTIndex build(std::string field, std::span<const TextDoc> docs);

  // Adds a document, or replaces the text of one the index holds.
  void put_doc(std::uint64_t id, std::string_view text);
  // Drops a document; nothing when the index does not hold it.
  void erase(std::uint64_t id);

  // Candidate ids in index order; at most `limit` when one is given, with no
  // other cap. A caller that then checks candidates must not pass its own
  // LIMIT here (a cut before the check loses rows): use search instead.
  std::vector<std::uint64_t> ilike_candidates(std::string_view pattern,
                                              std::optional<std::size_t> limit = std::nullopt) const;

  // The candidates whose stored text matches the pattern, in their given
  // order, at most `limit`: like_matches on the original text when
  // `case_insensitive` is false, ilike_matches when it is true. Candidates
  // that the index does not hold are dropped (kept when the pattern matches
  // every text).
  std::vector<std::uint64_t> verify(const std::vector<std::uint64_t>& candidates, std::string_view pattern,
                                    std::optional<std::size_t> limit, bool case_insensitive) const;

  // ilike_candidates followed by verify in one pass, stopping after `limit`
  // matches.
  std::vector<std::uint64_t> search(std::string_view pattern, bool case_insensitive,
                                    std::optional<std::size_t> limit = std::nullopt) const;

  const std::string& field() const { return field_; }
  std::uint64_t doc_count() const { return doc_count_; }
  std::size_t size() const { return entries_.size(); }
  // nullptr when the id has no entry.
  const Signature* signature(std::uint64_t id) const;
  // The match form of an entry's text; nullptr when the id has none.
  const std::string* text(std::uint64_t id) const;

 private:
  struct Entry {
    std::uint64_t id;
    Signature sig;
    std::string lowered;
    std::string original;  // empty when equal to `lowered`
    bool differs;
  };

  static bool entry_matches(const Entry& e, const query::LikeMatcher& m);
  static Entry make_entry(std::uint64_t id, std::string_view text);

  std::string field_;
  std::vector<Entry> entries_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> by_id_;
  std::uint64_t doc_count_ = 0;
};

// Documents by field path, as rebuild_text_indexes collects them.
using PathDocs = absl::btree_map<std::string, std::vector<TextDoc>>;

// Adds the string leaves of one payload to `out`: an object member's path is
// the parent path, '.', and the key (the key alone at the top); an array
// element's path is the parent path followed by "[i]"; a payload that is
// itself a string has the path "<root>".
void extract_string_fields(const json::Value& payload, std::uint64_t id, PathDocs& out);

using GistRegistry = absl::btree_map<std::string, GiSTIndex>;

// One index per path.
GistRegistry build_gist_indexes(const PathDocs& docs);

}  // namespace morvane::text_index::gist
