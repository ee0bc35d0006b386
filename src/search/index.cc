/*
 * Builds a collection's full-text index, answers word queries on it, scores matches and takes in
 * single-document changes. A build splits each document into tokens, gathers (key, ordinal) pairs
 * and turns them into bitmaps that the term map reaches by byte offset. Later additions go into
 * the recent maps and removals into `gone`; term reads merge both with the records until fold()
 * writes everything afresh. Scoring has two steps: prepare_score() does the term lookups once per
 * query, then score() or score_floor() runs per ordinal. A prepared query is tied to the ordinals
 * of its moment, so it must be made again after the index changes.
 */
#include "search/index.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include <absl/container/flat_hash_set.h>

#include "bm25/tokenizer.h"
#include "common/utf8.h"
#include "search/term_map.h"

namespace morvane::search::index {

namespace {

constexpr uint32_t kMaxFieldLen = 65'535;
constexpr uint64_t kMaxBucket = 65'535;
// Tokens 0 to 7 of a document share bucket 0 and tokens 8 to 15 bucket 1, so distances in buckets
// are coarse: words up to seven tokens apart can be at distance 0.
constexpr uint64_t kBucketWidth = 8;
constexpr size_t kFuzzyOneMinBytes = 5;  // tokens this long may match one edit away
constexpr size_t kFuzzyTwoMinBytes = 9;  // … and this long two edits away

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return absl::Hash<std::string_view>{}(s); }
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

// Counts bytes, not characters: a 4-byte token gets 0 edits, a 5-byte or 8-byte one gets 1, and 9
// bytes or more get 2. A word in a multi-byte script thus reaches the limits with fewer letters.
uint32_t edits_for_length(size_t bytes) {
  if (bytes < kFuzzyOneMinBytes) return 0;
  if (bytes < kFuzzyTwoMinBytes) return 1;
  return 2;
}

// Smallest |a - b| over a in `a`, b in `b` (both non-empty).
uint64_t min_distance(std::vector<uint16_t> a, std::vector<uint16_t> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  uint64_t best = UINT64_MAX;
  size_t i = 0, j = 0;
  // Merge walk over both sorted lists: only moving past the smaller value can bring the two
  // closer. For {2, 9} and {5, 8} the distances seen are 3, 4 and 1, so the result is 1. Empty
  // input would leave UINT64_MAX, hence the precondition.
  while (i < a.size() && j < b.size()) {
    uint64_t d = a[i] > b[j] ? a[i] - b[j] : b[j] - a[i];
    best = std::min(best, d);
    if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return best;
}

// Calls fn(token, field number, position bucket) for every token of the
// document, field after field in text order, and returns its row of field
// lengths.
template <class Fn>
std::vector<uint16_t> for_each_posting(const SearchDocument& doc, size_t nf, Fn&& fn) {
  uint64_t counter = 0;  // runs on across the fields of one document
  std::vector<uint16_t> row;
  row.reserve(nf);
  for (size_t f = 0; f < nf; ++f) {
    // A missing trailing text still yields a row entry of 0, so each row keeps one entry per
    // field.
    std::string_view text = f < doc.texts.size() ? std::string_view(doc.texts[f]) : std::string_view();
    // Field numbers are stored in one byte, so field 256 shares number 0 with the first field.
    const auto field_number = static_cast<uint8_t>(f % 256);
    size_t count = bm25::tokenizer::for_each_token(text, [&](std::string_view token) {
      // The counter runs over all fields: token 17 lands in bucket 17 / 8 = 2 whichever field it
      // stands in. The cap comes before the cast, so late tokens gather in the last bucket instead
      // of wrapping round to the first ones.
      fn(token, field_number, static_cast<uint16_t>(std::min(counter / kBucketWidth, kMaxBucket)));
      ++counter;
    });
    // Saturates rather than wraps: a field of 70,000 tokens is recorded as 65,535.
    row.push_back(static_cast<uint16_t>(std::min<size_t>(count, kMaxFieldLen)));
  }
  return row;
}

// A term's bitmap record at the end of the blob.
void append_record(std::vector<uint8_t>& blob, const Bitmap& docs) {
  // The length goes out low byte first, and read_record() puts it together in the same order; the
  // two must change together.
  const auto len = static_cast<uint32_t>(docs.portable_size());
  for (int i = 0; i < 4; ++i) blob.push_back(static_cast<uint8_t>(len >> (8 * i)));
  docs.serialize_portable(&blob);
}

// The ordinal joins the bitmap of `key`, which is made when missing.
template <class Map, class Key>
void add_under(Map& map, const Key& key, uint32_t ordinal) {
  // The lookup uses the string_view key through the map's transparent order, so a std::string is
  // made only when the term is new under this number.
  auto it = map.lower_bound(key);
  // lower_bound gives the first entry not less than the key; if the key is not less than that
  // entry either, the two are equal and the bitmap is already there.
  if (it == map.end() || map.key_comp()(key, it->first)) {
    it = map.emplace_hint(it, std::make_pair(std::string(key.first), key.second), Bitmap());
  }
  it->second.add(ordinal);
}

}  // namespace

std::vector<std::string> deduplicate_tokens(std::string_view text) {
  std::vector<std::string> out;
  absl::flat_hash_set<std::string, StringHash, StringEq> seen;
  bm25::tokenizer::for_each_token(text, [&](std::string_view token) {
    if (seen.insert(std::string(token)).second) out.emplace_back(token);
  });
  return out;
}

SearchIndex SearchIndex::build(std::vector<std::string> fields, std::span<const SearchDocument> docs) {
  SearchIndex idx;
  idx.fields = std::move(fields);
  const size_t nf = idx.fields.size();
  // Every token is looked up once, to its term number; its occurrences are
  // gathered as (key, ordinal) pairs and turned into bitmaps once at the
  // end, since adding ordinals to bitmaps and probing the ordered maps per
  // token is most of the cost of a build.
  // Terms live in a deque so that the views into them stay valid.
  std::deque<std::string> term_text;
  // The keys are views into term_text, so a new term must be stored there first and the view taken
  // from the stored string, not from the passing token.
  absl::flat_hash_map<std::string_view, uint32_t> term_ids;
  std::vector<std::pair<uint64_t, uint32_t>> in_docs, in_fields, in_buckets;
  idx.doc_ids.reserve(docs.size());
  idx.field_lens.reserve(docs.size());
  for (const SearchDocument& doc : docs) {
    const auto ordinal = static_cast<uint32_t>(idx.doc_ids.size());
    idx.doc_index[doc.id] = ordinal;
    idx.doc_ids.push_back(doc.id);
    idx.field_lens.push_back(for_each_posting(doc, nf, [&](std::string_view token, uint8_t field, uint16_t bucket) {
      auto it = term_ids.find(token);
      if (it == term_ids.end()) {
        term_text.emplace_back(token);
        it = term_ids.emplace(term_text.back(), static_cast<uint32_t>(term_text.size() - 1)).first;
      }
      const uint64_t term = it->second;
      in_docs.emplace_back(term, ordinal);
      // The field takes the low 8 bits and the term number the rest: term 3 in field 2 gives 3 *
      // 256 + 2 = 770. The bucket keys below do the same with 16 bits.
      in_fields.emplace_back(term << 8 | field, ordinal);
      in_buckets.emplace_back(term << 16 | bucket, ordinal);
    }));
  }
  idx.doc_count = static_cast<uint32_t>(idx.doc_ids.size());
  idx.folded_docs = idx.doc_count;

  // Terms renumbered in ascending byte order, so that sorted keys come in
  // the maps' own order.
  std::vector<uint32_t> by_bytes(term_text.size());
  for (uint32_t i = 0; i < by_bytes.size(); ++i) by_bytes[i] = i;
  std::sort(by_bytes.begin(), by_bytes.end(), [&](uint32_t a, uint32_t b) { return term_text[a] < term_text[b]; });
  // The inverse of by_bytes: by_bytes goes from rank to term number, rank from term number to
  // rank. For terms "b" (0) and "a" (1), both are {1, 0}.
  std::vector<uint64_t> rank(term_text.size());
  for (uint32_t r = 0; r < by_bytes.size(); ++r) rank[by_bytes[r]] = r;
  // Calls fn(key, ordinals) per distinct key in ascending order, with the
  // term part of each key replaced by its rank; ordinals rise strictly.
  auto groups = [&](std::vector<std::pair<uint64_t, uint32_t>>& pairs, int shift, auto&& fn) {
    // With shift 0 the mask is 0 and the whole key is the term number, which is how in_docs is
    // grouped.
    const uint64_t low = (uint64_t{1} << shift) - 1;
    // Two stable counting passes, by the low part and then by term rank,
    // sort the pairs by key while each key's ordinals stay in their rising
    // order of arrival.
    uint64_t max_low = 0;
    for (auto& [key, ord] : pairs) {
      // Swaps the term number for its rank and keeps the low part: key 770 (term 3, field 2) with
      // rank 5 becomes 5 * 256 + 2 = 1282.
      key = rank[key >> shift] << shift | (key & low);
      max_low = std::max(max_low, key & low);
    }
    std::vector<std::pair<uint64_t, uint32_t>> scratch(pairs.size());
    auto counting_pass = [&](size_t buckets, auto&& bucket_of) {
      // Counts are kept one slot ahead, so after the running sum next[b] is the first output
      // position of bucket b. Counts of 2, 0 and 3 give starts 0, 2 and 2. Filling from front to
      // back keeps the pass stable.
      std::vector<size_t> next(buckets + 1, 0);
      for (const auto& p : pairs) ++next[bucket_of(p.first) + 1];
      for (size_t i = 1; i <= buckets; ++i) next[i] += next[i - 1];
      for (const auto& p : pairs) scratch[next[bucket_of(p.first)]++] = p;
      pairs.swap(scratch);
    };
    // The low part has to be sorted first, as the later, stable pass by rank keeps its order
    // within each term. When all low parts are 0 this pass would change nothing.
    if (shift > 0 && max_low > 0) counting_pass(max_low + 1, [&](uint64_t key) { return key & low; });
    counting_pass(rank.size(), [&](uint64_t key) { return key >> shift; });
    std::vector<uint32_t> ords;
    for (size_t i = 0; i < pairs.size();) {
      const uint64_t key = pairs[i].first;
      ords.clear();
      for (; i < pairs.size() && pairs[i].first == key; ++i) {
        // A term repeated in one document arrives as neighbouring equal ordinals; dropping them
        // here makes the list strictly rising.
        if (ords.empty() || ords.back() != pairs[i].second) ords.push_back(pairs[i].second);
      }
      fn(key, ords);
    }
    // Gives back the memory of these pairs before the next group allocates its own scratch.
    pairs.clear();
    pairs.shrink_to_fit();
  };
  groups(in_fields, 8, [&](uint64_t key, const std::vector<uint32_t>& ords) {
    // Keys arrive in the map's order, so each new entry belongs at the end and the hint saves a
    // search. The high part is a rank, which by_bytes turns back into a term number; the cast to
    // uint8_t leaves the field.
    idx.term_fields.emplace_hint(idx.term_fields.end(),
                                 std::make_pair(term_text[by_bytes[key >> 8]], static_cast<uint8_t>(key)),
                                 Bitmap::of_sorted(ords));
  });
  groups(in_buckets, 16, [&](uint64_t key, const std::vector<uint32_t>& ords) {
    idx.term_positions.emplace_hint(
        idx.term_positions.end(),
        std::make_pair(term_text[by_bytes[key >> 16]], static_cast<uint16_t>(key)),
        Bitmap::of_sorted(ords));
  });
  term_map::TermMapBuilder builder;
  groups(in_docs, 0, [&](uint64_t key, const std::vector<uint32_t>& ords) {
    // The blob's size before the append is the offset where this term's record will start, so the
    // insert must come before append_record().
    builder.insert(term_text[by_bytes[key]], idx.bitmaps.size());
    append_record(idx.bitmaps, Bitmap::of_sorted(ords));
  });
  idx.term_map = builder.finish();
  return idx;
}

// Checks the offset and stored length against the blob before reading, and gives none when either
// does not fit.
std::optional<Bitmap> SearchIndex::read_record(uint64_t offset) const {
  const uint64_t size = bitmaps.size();
  // The size test comes first because size - 4 would wrap round for a blob shorter than a length
  // prefix.
  if (size < 4 || offset > size - 4) return std::nullopt;
  const uint8_t* p = bitmaps.data() + offset;
  const uint64_t len = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16 | uint64_t{p[3]} << 24;
  // Written as a subtraction, which cannot wrap after the check above; offset + 4 + len could.
  if (len > size - offset - 4) return std::nullopt;
  return Bitmap::deserialize_portable(std::span<const uint8_t>(p + 4, len));
}

Bitmap SearchIndex::live_docs(std::optional<Bitmap> recorded, std::string_view term) const {
  Bitmap docs = recorded ? std::move(*recorded) : Bitmap();
  if (auto it = recent_terms.find(term); it != recent_terms.end()) docs.unite(it->second);
  // Subtracted last, because an ordinal in recent_terms may be gone too, when a document was added
  // and then replaced or removed before a fold.
  docs.subtract(gone);
  return docs;
}

std::optional<Bitmap> SearchIndex::get_bitmap(std::string_view term) const {
  std::optional<uint64_t> offset = term_map::lookup(term_map, term);
  std::optional<Bitmap> recorded = offset ? read_record(*offset) : std::nullopt;
  // In folded form the record is the whole answer, so the bitmap work below is skipped.
  if (folded()) return recorded;
  // A term none of whose documents is live is no term, as in a fresh build.
  Bitmap docs = live_docs(std::move(recorded), term);
  if (docs.empty()) return std::nullopt;
  return docs;
}

std::pair<Bitmap, std::vector<std::string>> SearchIndex::search_fuzzy_with_terms(
    std::string_view term, uint32_t max_edits) const {
  std::pair<Bitmap, std::vector<std::string>> result;
  auto exact = [&] {
    if (std::optional<Bitmap> b = get_bitmap(term)) {
      result.first = std::move(*b);
      result.second.emplace_back(term);
    }
    return std::move(result);
  };
  if (max_edits == 0) return exact();
  std::optional<term_map::TermMap> map = term_map::TermMap::open(term_map);
  // In folded form recent_terms is empty, so a term map that does not open ends the search here
  // and the folded branch below can use `map` without a test.
  if (!map && recent_terms.empty()) return result;
  std::optional<term_map::LevenshteinAutomaton> automaton =
      term_map::LevenshteinAutomaton::build(term, max_edits);
  if (!automaton) return exact();
  if (folded()) {
    map->search(*automaton, [&](std::string_view key, uint64_t offset) {
      // Every matching term adds its documents, but only keys that are valid UTF-8 are listed, so
      // the bitmap can cover documents that no listed term explains.
      if (std::optional<Bitmap> b = read_record(offset)) result.first.unite(*b);
      if (utf8::is_valid(key)) result.second.emplace_back(key);
    });
    return result;
  }
  // The term map's keys and the recent terms, merged in byte order.
  std::vector<std::pair<std::string, std::optional<Bitmap>>> recorded;
  if (map) {
    map->search(*automaton, [&](std::string_view key, uint64_t offset) { recorded.emplace_back(key, read_record(offset)); });
  }
  std::vector<std::string_view> recent;
  for (const auto& [t, docs] : recent_terms) {
    if (automaton->accepts(t)) recent.push_back(t);
  }
  size_t i = 0, j = 0;
  while (i < recorded.size() || j < recent.size()) {
    std::string_view key;
    std::optional<Bitmap> from_map;
    bool unread = false;
    // On equal keys the recorded side is taken and the recent one stepped over, so the term is
    // listed once. Its recent documents are not lost, since live_docs() looks them up in
    // recent_terms itself.
    if (j == recent.size() || (i < recorded.size() && std::string_view(recorded[i].first) <= recent[j])) {
      key = recorded[i].first;
      unread = !recorded[i].second;
      from_map = std::move(recorded[i].second);
      if (j < recent.size() && recent[j] == key) ++j;
      ++i;
    } else {
      key = recent[j++];
    }
    Bitmap docs = live_docs(std::move(from_map), key);
    // A key whose record does not read is listed all the same.
    if (docs.empty() && !unread) continue;
    result.first.unite(docs);
    if (utf8::is_valid(key)) result.second.emplace_back(key);
  }
  return result;
}

// Intersects one document set per distinct token and stops at the first token without documents. A
// query without tokens gives an empty set.
Bitmap SearchIndex::search(std::string_view query) const {
  std::vector<std::string> tokens = deduplicate_tokens(query);
  Bitmap running;
  bool first = true;
  for (const std::string& token : tokens) {
    Bitmap set;
    std::optional<Bitmap> exact = get_bitmap(token);
    // Near terms are tried only when the exact term has no documents. With "house" indexed, a
    // search for it does not bring in documents that hold only "horse".
    if (exact && !exact->empty()) {
      set = std::move(*exact);
    } else if (uint32_t d = edits_for_length(token.size()); d > 0) {
      set = search_fuzzy_with_terms(token, d).first;
    }
    // With d = 0 the fuzzy search is the exact lookup again: empty here.
    if (set.empty()) return Bitmap();
    if (first) {
      // The first set is taken as it is, since intersecting with the initially empty `running`
      // would leave nothing.
      running = std::move(set);
      first = false;
    } else {
      running.intersect(set);
    }
  }
  return running;
}

std::optional<uint32_t> SearchIndex::first_field(std::string_view term, uint32_t ordinal) const {
  const size_t nf = fields.size();
  // The two maps cover separate ordinals, split at folded_docs, so one of them is enough for a
  // given document.
  const TermFieldMap& map = ordinal >= folded_docs ? recent_fields : term_fields;
  // Starts at field 0 of the term and goes up, so the first entry holding the ordinal is the
  // smallest field.
  for (auto it = map.lower_bound(std::pair<std::string_view, uint8_t>(term, 0));
       it != map.end() && it->first.first == term; ++it) {
    if (it->first.second < nf && it->second.contains(ordinal)) return it->first.second;
  }
  return std::nullopt;
}

// Buckets come out grouped by term, unsorted across terms and possibly repeated; min_distance()
// sorts its own copies.
std::vector<uint16_t> SearchIndex::cascade_proximity(std::span<const std::string> terms,
                                                     uint32_t ordinal) const {
  std::vector<uint16_t> buckets;
  for (const std::string& term : terms) {
    const TermPositionMap& map = ordinal >= folded_docs ? recent_positions : term_positions;
    for (auto it = map.lower_bound(std::pair<std::string_view, uint16_t>(term, 0));
         it != map.end() && it->first.first == term; ++it) {
      if (it->second.contains(ordinal)) buckets.push_back(it->first.second);
    }
  }
  return buckets;
}

SearchIndex::ScoreQuery SearchIndex::prepare_score(std::string_view query) const {
  ScoreQuery out;
  for (std::string& token : deduplicate_tokens(query)) {
    ScoreQuery::Token t;
    if (std::optional<Bitmap> exact = get_bitmap(token)) t.exact = std::move(*exact);
    // Unlike search(), this looks up near terms even when the exact term has documents. The limits
    // rise with d, so the first one missed ends the loop: a 7-byte token gets near[0] and leaves
    // near[1] unset.
    for (uint32_t d = 1; d <= 2; ++d) {
      if (token.size() < (d == 1 ? kFuzzyOneMinBytes : kFuzzyTwoMinBytes)) break;
      t.near[d - 1] = search_fuzzy_with_terms(token, d);
    }
    t.level.assign(doc_ids.size(), 0);
    auto mark = [&](const Bitmap& docs, uint8_t level) {
      for (uint32_t ordinal : docs.to_vector())
        if (ordinal < t.level.size() && t.level[ordinal] == 0) t.level[ordinal] = level;
    };
    // Exact goes first, then one edit, then two, and a level once set stays. The two-edit set also
    // holds the closer documents, so another order would give them too high a level.
    mark(t.exact, 1);
    for (uint8_t d = 1; d <= 2; ++d)
      if (t.near[d - 1]) mark(t.near[d - 1]->first, static_cast<uint8_t>(d + 1));
    t.text = std::move(token);
    out.tokens.push_back(std::move(t));
  }
  return out;
}

// Whether document `ordinal` holds the token, exactly or near: the edits
// that took, and the terms it holds it by.
std::optional<uint32_t> SearchIndex::token_terms(const ScoreQuery::Token& token, uint32_t ordinal,
                                                 std::span<const std::string>& terms) const {
  // An ordinal past the prepared levels counts as not holding the token.
  const uint8_t level = ordinal < token.level.size() ? token.level[ordinal] : 0;
  if (level == 0) {
    terms = {};
    return std::nullopt;
  }
  if (level == 1) {
    // The span points into the query's token, or into its near list below, so `terms` is valid
    // only while the ScoreQuery lives and is not changed.
    terms = std::span<const std::string>(&token.text, 1);
    return 0;
  }
  // Level 2 reads near[0] and reports 1 edit, level 3 reads near[1] and reports 2. The list holds
  // all terms found at that distance, not just those in this document; callers sort that out per
  // ordinal.
  terms = token.near[level - 2]->second;
  return level - 1u;
}

namespace {

// The part of a score that the matched words and their edits make: two
// documents that differ in it differ by more than the rest of a score can
// add, for queries of fewer than 499 words.
double matched_part(uint64_t matched, uint64_t edits, size_t t_count) {
  // With 1 of 2 words matched by 1 edit, coverage is 0.5 and exactness 1 - 1/2 = 0.5, giving 5e11
  // + 5e8. A word costs at most 2 edits, so exactness stays between 0 and 1. Callers must rule out
  // matched = 0, which would divide by zero.
  const double coverage = static_cast<double>(matched) / static_cast<double>(t_count);
  const double exactness = 1.0 - static_cast<double>(edits) / static_cast<double>(2 * matched);
  return (exactness * 1e9) + (coverage * 1e12);
}

}  // namespace

double SearchIndex::score_floor(const ScoreQuery& query, uint32_t ordinal) const {
  uint64_t matched = 0, edits = 0;
  std::span<const std::string> terms;
  for (const ScoreQuery::Token& token : query.tokens) {
    const std::optional<uint32_t> used = token_terms(token, ordinal, terms);
    if (!used) continue;
    ++matched;
    edits += *used;
  }
  return matched == 0 ? 0.0 : matched_part(matched, edits, query.tokens.size());
}

double SearchIndex::score(const ScoreQuery& query, uint32_t ordinal) const {
  const size_t t_count = query.tokens.size();
  const size_t nf = fields.size();
  if (t_count == 0) return 0.0;

  std::vector<std::span<const std::string>> lists(t_count);
  uint64_t matched = 0, edits = 0;
  // nf stands for "no field found" and is tested again below.
  size_t best = nf;
  for (size_t j = 0; j < t_count; ++j) {
    const std::optional<uint32_t> used = token_terms(query.tokens[j], ordinal, lists[j]);
    if (!used) continue;
    ++matched;
    edits += *used;
    // Terms that this document does not hold give no field here and so do not affect `best`.
    for (const std::string& term : lists[j]) {
      if (std::optional<uint32_t> f = first_field(term, ordinal)) best = std::min<size_t>(best, *f);
    }
  }
  if (matched == 0) return 0.0;

  double proximity;
  // A single word has no neighbour to be near to, so it gets the full proximity part.
  if (t_count < 2) {
    proximity = 1'000'000.0;
  } else {
    double sum = 0.0;
    uint64_t pairs = 0;
    // Only words next to each other in the query are compared. Nearest buckets 2 and 5 give m = 3
    // and 1 / 4, which for a lone pair makes 250,000; a shared bucket gives the full 1,000,000.
    for (size_t j = 0; j + 1 < t_count; ++j) {
      if (lists[j].empty() || lists[j + 1].empty()) continue;
      std::vector<uint16_t> a = cascade_proximity(lists[j], ordinal);
      std::vector<uint16_t> b = cascade_proximity(lists[j + 1], ordinal);
      if (a.empty() || b.empty()) continue;
      const uint64_t m = min_distance(std::move(a), std::move(b));
      sum += 1.0 / static_cast<double>(m + 1);
      ++pairs;
    }
    // With no pair to measure, the document gets the middle value instead of ranking as if its
    // words were far apart.
    proximity = pairs == 0 ? 500'000.0 : (sum / static_cast<double>(pairs)) * 1'000'000.0;
  }

  double field_score;
  if (nf < 2 || best == nf) {
    field_score = 1'000.0;
  } else {
    // Falls evenly from the first field to the last: with three fields, best = 0, 1 and 2 give
    // 1,000, 500 and 0. The branch above keeps nf - 1 from being 0.
    field_score = (1.0 - static_cast<double>(best) / static_cast<double>(nf - 1)) * 1'000.0;
  }

  double length_score = 0.0;
  const auto t16 = static_cast<uint16_t>(t_count % 65'536);
  if (ordinal < field_lens.size()) {
    const std::vector<uint16_t>& row = field_lens[ordinal];
    // A field with exactly as many tokens as the query has distinct ones gets the full point,
    // whichever field it is.
    if (std::find(row.begin(), row.end(), t16) != row.end()) {
      length_score = 1.0;
    } else {
      // 0 means none yet, as empty fields are passed over. Two query words against a shortest
      // field of 8 tokens give 0.25; a shortest field with fewer tokens than the query gives 0.
      uint32_t smallest = 0;
      for (uint16_t len : row) {
        if (len != 0 && (smallest == 0 || len < smallest)) smallest = len;
      }
      if (smallest != 0 && smallest > t16) {
        length_score = static_cast<double>(t16) / static_cast<double>(smallest);
      }
    }
  }

  return ((matched_part(matched, edits, t_count) + proximity) + field_score) + length_score;
}

void SearchIndex::add_document(const SearchDocument& doc) {
  // Must run while doc_index still leads to the old ordinal, which is marked gone there; the entry
  // is then written anew below.
  remove_document(doc.id);
  if (doc_ids.size() >= UINT32_MAX) fold();
  // Taken after the possible fold, which renumbers the documents and shortens doc_ids by the gone
  // ones.
  const auto ordinal = static_cast<uint32_t>(doc_ids.size());
  std::vector<uint16_t> row = for_each_posting(doc, fields.size(), [&](std::string_view token, uint8_t field, uint16_t bucket) {
    add_under(recent_fields, std::pair<std::string_view, uint8_t>(token, field), ordinal);
    add_under(recent_positions, std::pair<std::string_view, uint16_t>(token, bucket), ordinal);
    auto it = recent_terms.lower_bound(token);
    if (it == recent_terms.end() || it->first != token) it = recent_terms.emplace_hint(it, std::string(token), Bitmap());
    it->second.add(ordinal);
  });
  doc_ids.push_back(doc.id);
  field_lens.push_back(std::move(row));
  doc_index[doc.id] = ordinal;
  ++doc_count;
}

// Only marks the ordinal: its row, id and bitmap entries stay in place until fold() drops them, so
// the other ordinals do not move.
bool SearchIndex::remove_document(uint64_t id) {
  auto it = doc_index.find(id);
  if (it == doc_index.end()) return false;
  gone.add(it->second);
  doc_index.erase(it);
  --doc_count;
  return true;
}

bool SearchIndex::wants_fold() const {
  // Every change leaves a gone ordinal or a recent one, or both.
  const size_t changes = doc_ids.size() - folded_docs + gone.cardinality();
  // Replacing a document counts twice, as one gone and one new ordinal. With 10,000 folded
  // documents the 5,001st replacement makes 10,002 changes and passes the limit; small indexes
  // wait for more than 4,096.
  return changes > std::max<size_t>(4096, folded_docs);
}

void SearchIndex::fold(std::span<const uint64_t> order) {
  // A given order forces the renumbering even when there are no changes to write.
  if (folded() && order.empty()) return;
  const size_t n = doc_ids.size();
  constexpr uint32_t kLeft = UINT32_MAX;
  std::vector<uint32_t> to(n, kLeft);
  std::vector<uint64_t> ids;
  std::vector<std::vector<uint16_t>> lens;
  ids.reserve(doc_count);
  lens.reserve(doc_count);
  // Gives old ordinal `o` the next new number. The field_lens row is moved out, so an ordinal may
  // be taken only once; both loops below check kLeft for that.
  auto take = [&](uint32_t o) {
    to[o] = static_cast<uint32_t>(ids.size());
    ids.push_back(doc_ids[o]);
    lens.push_back(o < field_lens.size() ? std::move(field_lens[o]) : std::vector<uint16_t>(fields.size(), 0));
  };
  for (uint64_t id : order) {
    auto it = doc_index.find(id);
    // Ids that the index does not hold, and repeats in `order`, are passed over.
    if (it != doc_index.end() && it->second < n && to[it->second] == kLeft) take(it->second);
  }
  for (uint32_t o = 0; o < n; ++o) {
    if (to[o] == kLeft && !gone.contains(o)) take(o);
  }

  std::vector<uint32_t> scratch;
  auto renumbered = [&](const Bitmap& docs) {
    scratch.clear();
    for (uint32_t o : docs.to_vector()) {
      if (o < n && to[o] != kLeft) scratch.push_back(to[o]);
    }
    // Keeping the present order leaves the numbers rising, but `order` can break that: with to =
    // {2, 0, 1}, the set {0, 1} becomes 2, 0 and has to be sorted for of_sorted().
    if (!std::is_sorted(scratch.begin(), scratch.end())) std::sort(scratch.begin(), scratch.end());
    return Bitmap::of_sorted(scratch);
  };

  // The records of the term map's keys and of the recent terms, merged in
  // byte order; a term left with no document goes.
  std::vector<std::pair<std::string, uint64_t>> recorded;
  if (std::optional<term_map::TermMap> map = term_map::TermMap::open(term_map)) {
    map->for_each([&](std::string_view key, uint64_t offset) { recorded.emplace_back(key, offset); });
  }
  term_map::TermMapBuilder builder;
  std::vector<uint8_t> blob;
  std::string last;
  auto write_term = [&](std::string_view term, const Bitmap& docs) {
    // Keys of a damaged map that are out of order are left out.
    if (!blob.empty() && term <= last) return;
    Bitmap live = renumbered(docs);
    if (live.empty()) return;
    builder.insert(term, blob.size());
    append_record(blob, live);
    last.assign(term);
  };
  auto recent = recent_terms.begin();
  for (const auto& [key, offset] : recorded) {
    for (; recent != recent_terms.end() && recent->first < key; ++recent) write_term(recent->first, recent->second);
    // A record that does not read counts as empty, so the term lives on only through its recent
    // documents.
    Bitmap docs = read_record(offset).value_or(Bitmap());
    if (recent != recent_terms.end() && recent->first == key) docs.unite((recent++)->second);
    write_term(key, docs);
  }
  for (; recent != recent_terms.end(); ++recent) write_term(recent->first, recent->second);

  auto renumber_map = [&](auto& map) {
    std::remove_reference_t<decltype(map)> out;
    for (const auto& [key, docs] : map) {
      Bitmap live = renumbered(docs);
      // Renumbering changes the bitmaps but not the keys, so entries still arrive in order and can
      // go in at the end.
      if (!live.empty()) out.emplace_hint(out.end(), key, std::move(live));
    }
    map = std::move(out);
  };
  // The recent documents' entries join the others before the renumbering.
  auto absorb = [](auto& into, auto& from) {
    for (auto& [key, docs] : from) into[key].unite(docs);
    from.clear();
  };
  absorb(term_fields, recent_fields);
  absorb(term_positions, recent_positions);
  renumber_map(term_fields);
  renumber_map(term_positions);

  // The members are replaced only now, because the steps above still read the old ids, records and
  // `gone` in the old numbering.
  doc_ids = std::move(ids);
  field_lens = std::move(lens);
  doc_index.clear();
  for (uint32_t o = 0; o < doc_ids.size(); ++o) doc_index[doc_ids[o]] = o;
  term_map = builder.finish();
  bitmaps = std::move(blob);
  doc_count = static_cast<uint32_t>(doc_ids.size());
  // Together with the emptied `gone` this makes folded() true; the recent maps must be empty by
  // then, since folded reads do not consult them.
  folded_docs = doc_count;
  recent_terms.clear();
  gone = Bitmap();
}

}  // namespace morvane::search::index
