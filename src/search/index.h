// The full-text search index of one collection.
//
// Documents are numbered 0, 1, 2 … (their ordinal) in build order and every
// bitmap is a set of ordinals. The index holds a term map (term → offset of the
// term's bitmap record in `bitmaps`), the record blob itself, and two maps that
// say in which field and in which position bucket each term occurs per
// document. It is immutable once built: the engine replaces it whole.
//
// A bitmap record in `bitmaps` is a u32 LE length L followed by L bytes of a
// Roaring bitmap in portable serialized form: the term's documents, over all
// fields. Records follow one another in ascending bytewise order of the terms.
//
// Position bucket of a token: tokens of one document are numbered from 0 across
// all its fields (field after field, in the order of `fields`); the bucket is
// that number divided by 8, capped at 65,535.
//
// Invariants: `doc_ids`, `field_lens` and the ordinals match one to one; each
// row of `field_lens` has one entry per field; `doc_index` is the inverse of
// `doc_ids` over the live ordinals (a repeated id keeps its later ordinal);
// the terms of the term map and of `recent_terms` are the terms of
// `term_fields`, `term_positions` and their recent counterparts.
//
// The engine follows single writes without rebuilding: a document that
// changes leaves its ordinal (`gone`) and comes back under a new one at the
// end, whose terms are kept in `recent_terms` beside the term map. Every
// read then answers as an index built over the live documents would, with
// other ordinals; fold() writes the changes into the term map and numbers
// the documents afresh, after which the index is exactly what a build over
// the same documents in the same order gives. Only that folded form is
// written to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>

#include "common/byte_io.h"
#include "search/bitmap.h"

namespace morvane::search::index {

// Orders (term, number) keys by term bytes, then number, and lets a key with
// a std::string_view term look up a map keyed by std::string.
struct TermKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    int c = std::string_view(a.first).compare(std::string_view(b.first));
    return c < 0 || (c == 0 && a.second < b.second);
  }
};

// (term, field number mod 256) → documents whose field holds the term.
using TermFieldMap = absl::btree_map<std::pair<std::string, uint8_t>, Bitmap, TermKeyLess>;
// (term, position bucket) → documents holding the term in that bucket.
using TermPositionMap = absl::btree_map<std::pair<std::string, uint16_t>, Bitmap, TermKeyLess>;

// One document to index: its node id and one text per field, in field order
// (empty where the document has no such field; missing trailing texts count
// as empty).
struct SearchDocument {
  uint64_t id = 0;
  std::vector<std::string> texts;
};

struct SearchIndex {
  std::vector<std::string> fields;
  std::vector<uint64_t> doc_ids;
  absl::flat_hash_map<uint64_t, uint32_t> doc_index;
  std::vector<std::vector<uint16_t>> field_lens;
  std::vector<uint8_t> term_map;
  std::vector<uint8_t> bitmaps;
  TermFieldMap term_fields;
  TermPositionMap term_positions;
  // Live documents.
  uint32_t doc_count = 0;
  // The documents added since the term map was written (their ordinals,
  // live or not, are folded_docs and above): their terms with their
  // ordinals, and their entries of `term_fields` and `term_positions`, kept
  // apart so that adding one costs lookups in maps of the recent documents
  // only.
  absl::btree_map<std::string, Bitmap, std::less<>> recent_terms;
  TermFieldMap recent_fields;
  TermPositionMap recent_positions;
  // Ordinals whose document has left the index.
  Bitmap gone;
  // Ordinals the term map's records cover: those below it.
  uint32_t folded_docs = 0;

  static SearchIndex build(std::vector<std::string> fields, std::span<const SearchDocument> docs);

  // Adds a document under the next ordinal; a document of the same id
  // leaves first.
  void add_document(const SearchDocument& doc);
  // The document of `id` leaves; false when the index does not hold it.
  bool remove_document(uint64_t id);
  // Whether the term map holds every document and no ordinal is gone.
  bool folded() const { return folded_docs == doc_ids.size() && gone.empty(); }
  // Whether the changes since the last fold have grown large beside the
  // index, so that folding them costs little per change.
  bool wants_fold() const;
  // Writes the changes into the term map and numbers the live documents
  // 0, 1, … : those whose ids `order` lists in that order, the others after
  // them in their present order.
  void fold(std::span<const uint64_t> order = {});

  // One "MVSRCH02" record (layout in search/disk.h) of the folded index
  // (a copy is folded when this one is not). Throws IoError when the
  // sink fails or a name, field, term or count does not fit its width; no
  // length is ever cut short.
  void write_binary(ByteSink& out) const;
  // Reads one record, advancing the cursor. Throws IoError: "bad search
  // index magic", "search index version mismatch", "failed to fill whole
  // buffer", or an invalid-data text for bad UTF-8 or a bad bitmap.
  static SearchIndex read_binary(ByteCursor& in);

  // The term's document bitmap; none when the term is not a key, the term map
  // does not open, or the record does not read.
  std::optional<Bitmap> get_bitmap(std::string_view term) const;

  // Union of the bitmaps of every term within `max_edits` character edits,
  // and those terms in ascending bytewise order. Falls back to the exact term
  // when the Levenshtein automaton would be too large.
  std::pair<Bitmap, std::vector<std::string>> search_fuzzy_with_terms(std::string_view term,
                                                                      uint32_t max_edits) const;

  // Ordinals of the documents that hold every distinct query token (exactly
  // or, for tokens of 5 bytes and more without an exact hit, as a close term).
  Bitmap search(std::string_view query) const;

  // A query's lookups for scoring, made once for any number of documents:
  // per distinct token, the documents holding it, and those holding a term
  // one and two edits away with those terms (for tokens long enough).
  struct ScoreQuery {
    struct Token {
      std::string text;
      Bitmap exact;
      std::optional<std::pair<Bitmap, std::vector<std::string>>> near[2];
      // Per ordinal, how the document holds the token: 0 not at all, 1
      // exactly, 2 and 3 one and two edits away (the nearest that holds).
      std::vector<uint8_t> level;
    };
    std::vector<Token> tokens;
  };
  ScoreQuery prepare_score(std::string_view query) const;
  // Relevance of document `ordinal` to the query.
  double score(const ScoreQuery& query, uint32_t ordinal) const;
  // The part of score() that the words the document holds (exactly or
  // near) make: 0 when it holds none. A document whose floor is higher
  // than another's scores higher (for queries of fewer than 499 words),
  // and one of the same floor scores at most 1,001,001 above it.
  double score_floor(const ScoreQuery& query, uint32_t ordinal) const;
  double score(std::string_view query, uint32_t ordinal) const { return score(prepare_score(query), ordinal); }

  // The position buckets, in document `ordinal`, of any term of `terms`
  // (order and repeats carry no meaning).
  std::vector<uint16_t> cascade_proximity(std::span<const std::string> terms, uint32_t ordinal) const;

 private:
  std::optional<Bitmap> read_record(uint64_t offset) const;
  // The live part of a term's ordinals: the term map's record (`recorded`,
  // when the term has one) with the recent ordinals, less the gone ones.
  Bitmap live_docs(std::optional<Bitmap> recorded, std::string_view term) const;
  // Whether the document holds the token: the edits that took (0 when it
  // holds it exactly), and the terms it holds it by.
  std::optional<uint32_t> token_terms(const ScoreQuery::Token& token, uint32_t ordinal,
                                      std::span<const std::string>& terms) const;
  // Smallest field number under which `term` holds `ordinal`, if any.
  std::optional<uint32_t> first_field(std::string_view term, uint32_t ordinal) const;
};

// The distinct tokens of a text in order of first occurrence.
std::vector<std::string> deduplicate_tokens(std::string_view text);

}  // namespace morvane::search::index
