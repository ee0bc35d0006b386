// The BM25 index of one text field: Okapi BM25 (k1 = 1.2, b = 0.75) over
// every document given to build, in memory only.
//
// After the build, documents are added, replaced (put) and forgotten
// (erase) one at a time, at a cost that follows the document rather than
// the index, and every search scores exactly as a fresh build over the live
// documents would: N, the total length and each term's document frequency
// count live documents only.
//
// The built part keeps all posting lists in one byte blob (postings.h), in
// ascending bytewise order of their terms, each list starting at a multiple
// of 8 (zero fill before it). Documents put since the build wait beside it
// in per-term ordered maps, and documents of the blob that were erased or
// replaced stay in its lists, marked dead, skipped by searches and left out
// of the frequencies. Once the waiting and dead documents reach an eighth
// of the blob's, they are folded into a new blob (no text is read again),
// so a long run of single writes costs a bounded number of passes per
// document.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "bm25/dict.h"
#include "bm25/postings.h"

namespace morvane::bm25::index {

struct Bm25Hit {
  std::uint64_t id = 0;
  double score = 0.0;
};

// A document to index: node id and text.
using TextDoc = std::pair<std::uint64_t, std::string>;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

class Bm25Index {
 public:
  using TermMap = absl::flat_hash_map<std::string, dict::TermEntry, StringHash, StringEq>;

  Bm25Index() = default;

  // Document k (from 0) gets ordinal k; a document without tokens still
  // counts in doc_count with length 0. If an id repeats, doc_index keeps its
  // last ordinal and its postings merge.
  static Bm25Index build(std::string field, std::span<const TextDoc> docs);

  // The decoded list of one entry; empty when the entry does not lie wholly
  // inside the blob or is under 4 bytes.
  std::vector<postings::Posting> get_postings(const dict::TermEntry& entry) const;

  // Indexes a document's text, replacing the document's earlier text if
  // it has one.
  void put(std::uint64_t id, std::string_view text);

  // Forgets a document; true when it was live.
  bool erase(std::uint64_t id);

  // At most k hits, best first; equal scores come in no defined order.
  std::vector<Bm25Hit> search(std::string_view query, std::size_t k) const;
  // Every hit, in ascending id order: what search gives without a limit,
  // unranked.
  std::vector<Bm25Hit> matches(std::string_view query) const;
  // The hits among the documents `ids` (ascending, each once): what matches
  // gives for them, with the same scores, without scoring the others.
  std::vector<Bm25Hit> matches_among(std::string_view query, std::span<const std::uint64_t> ids) const;
  // At least as many as the hits matches gives: the query terms' document
  // frequencies summed.
  std::uint64_t match_bound(std::string_view query) const;
  // The documents holding a query term, unscored: each term's list in
  // ascending id order, one after another (a document holding two terms
  // comes twice). Every hit of matches is among them.
  std::vector<std::uint64_t> posting_ids(std::string_view query) const;

  const std::string& field() const { return field_; }
  std::uint64_t doc_count() const { return doc_count_; }
  double avg_doc_len() const {
    return doc_count_ == 0 ? 1.0 : static_cast<double>(total_len_) / static_cast<double>(doc_count_);
  }
  std::uint64_t total_len() const { return total_len_; }
  // The blob and its maps: the documents put since the last fold are not in
  // them (fold puts them there).
  const std::vector<std::uint8_t>& postings() const { return postings_; }
  const std::vector<std::uint32_t>& doc_lengths() const { return doc_lengths_; }
  const TermMap& terms() const { return terms_; }
  const absl::flat_hash_map<std::uint64_t, std::uint32_t>& doc_index() const { return doc_index_; }

  // Moves the waiting documents into the blob and drops the dead ones from
  // it; searches answer the same before and after.
  void fold();

 private:
  // A document put since the last fold: its length and distinct terms.
  struct PendingDoc {
    std::uint32_t length = 0;
    std::vector<std::string> terms;
  };
  // One term's postings of the waiting documents: id -> tf.
  using PendingList = absl::btree_map<std::uint64_t, std::uint32_t>;
  using PendingTerms = absl::flat_hash_map<std::string, PendingList, StringHash, StringEq>;

  // One distinct document id, in ascending id order: lets search walk a
  // posting list and this array in step instead of probing doc_index, and
  // find the document's length beside its id rather than at its ordinal.
  struct IdSlot {
    std::uint64_t id;
    std::uint32_t length;
    std::uint32_t live;
  };

  class TermCursor;

  std::span<const std::uint8_t> list_bytes(const dict::TermEntry& entry) const;
  void maybe_fold();
  // Calls take(hit) for each live document holding a query term, in
  // ascending id order; with `among` (ascending ids), for those documents
  // only.
  // Calls fn(cursor) for each distinct query term some document holds, in
  // query order.
  template <typename Fn>
  void for_each_query_term(std::string_view query, const Fn& fn) const;
  template <typename Take>
  void for_each_match(std::string_view query, const Take& take,
                      const std::span<const std::uint64_t>* among = nullptr) const;

  std::string field_;
  std::uint64_t doc_count_ = 0;
  std::vector<std::uint8_t> postings_;
  std::vector<std::uint32_t> doc_lengths_;
  TermMap terms_;
  absl::flat_hash_map<std::uint64_t, std::uint32_t> doc_index_;
  std::uint64_t total_len_ = 0;
  std::vector<IdSlot> by_id_;
  absl::flat_hash_map<std::uint64_t, PendingDoc> pending_docs_;
  PendingTerms pending_terms_;
  // Documents of the blob erased since the last fold.
  absl::flat_hash_set<std::uint64_t> dead_;
};

}  // namespace morvane::bm25::index
