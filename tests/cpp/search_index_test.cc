#include "search/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <roaring/roaring.h>

#include "common/byte_io.h"
#include "search/bitmap.h"

namespace morvane::search::index {
namespace {

using Ordinals = std::vector<uint32_t>;

SearchIndex make(std::vector<std::string> fields, std::vector<std::vector<std::string>> texts) {
  std::vector<SearchDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({1000 + i, texts[i]});
  return SearchIndex::build(std::move(fields), docs);
}

SearchIndex single(std::vector<std::string> texts) {
  std::vector<std::vector<std::string>> rows;
  for (auto& t : texts) rows.push_back({t});
  return make({"body"}, rows);
}

double combine(double e, double c, double p, double s, double l) {
  return ((((e * 1e9) + (c * 1e12)) + p) + s) + l;
}

TEST(SearchIndex, BuildLaysOutDocumentsTermsAndPositions) {
  // Token numbering runs on across fields: the title has 10 tokens, so the
  // first body token is token 10, bucket 1.
  SearchIndex idx = make({"title", "body"},
                         {{"one two three four five six seven eight nine tenth", "Eleventh word"},
                          {"", "x-ray ab apple"},
                          {"apple", ""}});
  EXPECT_EQ(idx.doc_count, 3u);
  EXPECT_EQ(idx.doc_ids, (std::vector<uint64_t>{1000, 1001, 1002}));
  EXPECT_EQ(idx.doc_index.at(1001), 1u);
  EXPECT_EQ(idx.field_lens, (std::vector<std::vector<uint16_t>>{{10, 2}, {0, 2}, {1, 0}}));
  EXPECT_EQ(idx.term_positions.at({"eleventh", 1}).to_vector(), Ordinals{0});
  EXPECT_EQ(idx.term_positions.at({"tenth", 1}).to_vector(), Ordinals{0});
  EXPECT_EQ(idx.term_positions.at({"nine", 1}).to_vector(), Ordinals{0});
  EXPECT_EQ(idx.term_positions.at({"eight", 0}).to_vector(), Ordinals{0});
  EXPECT_EQ(idx.term_fields.at({"apple", 1}).to_vector(), Ordinals{1});
  EXPECT_EQ(idx.term_fields.at({"apple", 0}).to_vector(), Ordinals{2});
  EXPECT_EQ(idx.get_bitmap("apple")->to_vector(), (Ordinals{1, 2}));
  EXPECT_EQ(idx.get_bitmap("ray")->to_vector(), Ordinals{1});
  EXPECT_FALSE(idx.get_bitmap("ab"));
  EXPECT_FALSE(idx.get_bitmap("appl"));
  // Records lie in ascending term order, each a u32 length and a bitmap.
  size_t pos = 0, records = 0;
  while (pos < idx.bitmaps.size()) {
    uint32_t len;
    std::memcpy(&len, idx.bitmaps.data() + pos, 4);
    pos += 4 + len;
    ++records;
  }
  EXPECT_EQ(pos, idx.bitmaps.size());
  EXPECT_EQ(records, 14u);
  // A repeated node id keeps its later ordinal.
  std::vector<SearchDocument> dup = {{7, {"alpha"}}, {7, {"beta"}}};
  EXPECT_EQ(SearchIndex::build({"f"}, dup).doc_index.at(7), 1u);
}

TEST(SearchIndex, EmptyCollection) {
  SearchIndex idx = SearchIndex::build({"body"}, {});
  EXPECT_EQ(idx.doc_count, 0u);
  EXPECT_EQ(idx.term_map.size(), 39u);
  EXPECT_FALSE(idx.get_bitmap("anything"));
  EXPECT_TRUE(idx.search("anything at all").empty());
  EXPECT_EQ(idx.score("anything", 0), 0.0);
  EXPECT_TRUE(idx.search_fuzzy_with_terms("anything", 2).second.empty());
}

TEST(SearchIndex, LongFieldsCapLengthsAndBuckets) {
  std::string a, b;
  for (int i = 0; i < 70'000; ++i) a += "aaa ";
  for (int i = 70'000; i < 524'290; ++i) {
    b += i == 524'279 ? "before " : i == 524'280 ? "capped " : i == 524'289 ? "last " : "bbb ";
  }
  SearchIndex idx = make({"a", "b"}, {{a, b}});
  EXPECT_EQ(idx.field_lens[0], (std::vector<uint16_t>{65'535, 65'535}));
  EXPECT_TRUE(idx.term_positions.count({"before", 65'534}));
  EXPECT_TRUE(idx.term_positions.count({"capped", 65'535}));
  EXPECT_TRUE(idx.term_positions.count({"last", 65'535}));
  EXPECT_TRUE(idx.term_positions.count({"bbb", 65'535}));
}

TEST(SearchIndex, DeduplicateTokens) {
  EXPECT_EQ(deduplicate_tokens("Data data, DATA and more data"), (std::vector<std::string>{"data", "and", "more"}));
  EXPECT_TRUE(deduplicate_tokens("an to").empty());
}

TEST(SearchIndex, FuzzyTermSearch) {
  SearchIndex idx = single({"house", "mouse", "horse", "houses", "moose", "caf\xC3\xA9 cafe"});
  auto [bits, terms] = idx.search_fuzzy_with_terms("house", 1);
  EXPECT_EQ(terms, (std::vector<std::string>{"horse", "house", "houses", "mouse"}));
  EXPECT_EQ(bits.to_vector(), (Ordinals{0, 1, 2, 3}));
  auto two = idx.search_fuzzy_with_terms("house", 2);
  EXPECT_EQ(two.second, (std::vector<std::string>{"horse", "house", "houses", "moose", "mouse"}));
  auto zero = idx.search_fuzzy_with_terms("house", 0);
  EXPECT_EQ(zero.second, std::vector<std::string>{"house"});
  EXPECT_TRUE(idx.search_fuzzy_with_terms("hous", 0).second.empty());
  EXPECT_EQ(idx.search_fuzzy_with_terms("cafe", 1).second, (std::vector<std::string>{"cafe", "caf\xC3\xA9"}));
  // A term too long for the automaton falls back to the exact term.
  std::string long_term(20'000, 'q');
  SearchIndex big = single({long_term});
  auto fallback = big.search_fuzzy_with_terms(long_term, 1);
  EXPECT_EQ(fallback.second, std::vector<std::string>{long_term});
  EXPECT_EQ(fallback.first.to_vector(), Ordinals{0});
  EXPECT_TRUE(big.search_fuzzy_with_terms(long_term + "q", 1).second.empty());
}

TEST(SearchIndex, SearchMatchesEveryDistinctToken) {
  SearchIndex idx = single({"fast cars and trucks", "fast", "cart wheels", "house party",
                            "structure of things", "colour", "color"});
  EXPECT_TRUE(idx.search("an to").empty());
  EXPECT_EQ(idx.search("fast cars").to_vector(), Ordinals{0});
  EXPECT_EQ(idx.search("FAST fast").to_vector(), (Ordinals{0, 1}));
  // A 4-byte token matches exactly or not at all.
  EXPECT_TRUE(idx.search("cary").empty());
  // 5 to 8 bytes: one edit; 9 and more: two edits.
  EXPECT_EQ(idx.search("mouse").to_vector(), Ordinals{3});
  EXPECT_EQ(idx.search("houses").to_vector(), Ordinals{3});
  EXPECT_TRUE(idx.search("moose").empty());
  EXPECT_EQ(idx.search("strucutre").to_vector(), Ordinals{4});
  EXPECT_TRUE(idx.search("strxxxure").empty());
  // An exact hit hides close variants.
  EXPECT_EQ(idx.search("colour").to_vector(), Ordinals{5});
  EXPECT_EQ(idx.search("colours").to_vector(), (Ordinals{5}));
  EXPECT_EQ(idx.search("colr").to_vector(), Ordinals{});
  EXPECT_EQ(idx.search("colar").to_vector(), Ordinals{6});
}

TEST(SearchIndex, ScoreTerms) {
  SearchIndex idx = single({"data", "fast", "colour", "color", "alpha beta", "alpha xxa xxb xxc xxd xxe xxf xxg beta",
                            "alpha xxa xxb xxc xxd xxe xxf xxg xxh xxi xxj xxk xxl xxm xxn xxo beta",
                            "one two three four"});
  // No tokens, no match.
  EXPECT_EQ(idx.score("an to", 0), 0.0);
  EXPECT_EQ(idx.score("missing", 0), 0.0);
  // A repeated word counts once: T = 1, P = 1,000,000; the field has exactly
  // one token, so the length score is 1.
  EXPECT_EQ(idx.score("data data", 0), combine(1, 1, 1e6, 1000, 1.0));
  // Half the tokens match: C = 0.5; no pair with positions: P = 500,000; the
  // field has 1 token, fewer than T = 2: length score 0.
  EXPECT_EQ(idx.score("fast cars", 1), combine(1, 0.5, 5e5, 1000, 0));
  // One edit through the variant although the exact term exists elsewhere.
  EXPECT_EQ(idx.score("colour", 3), combine(0.5, 1, 1e6, 1000, 1.0));
  EXPECT_EQ(idx.score("colour", 2), combine(1, 1, 1e6, 1000, 1.0));
  // Proximity: same bucket 1, neighbouring buckets 0.5, two buckets apart 1/3.
  EXPECT_EQ(idx.score("alpha beta", 4), combine(1, 1, 1e6, 1000, 1.0));
  EXPECT_EQ(idx.score("alpha beta", 5), combine(1, 1, 0.5 * 1e6, 1000, 2.0 / 9.0));
  EXPECT_EQ(idx.score("alpha beta", 6), combine(1, 1, (1.0 / 3.0) * 1e6, 1000, 2.0 / 17.0));
  // Length: a one-word query against a 4-token field.
  EXPECT_EQ(idx.score("three", 7), combine(1, 1, 1e6, 1000, 0.25));
  // An ordinal outside the index scores on what matches (nothing).
  EXPECT_EQ(idx.score("data", 99), 0.0);
}

TEST(SearchIndex, ScoreFieldsAndLength) {
  SearchIndex idx = make({"a", "b", "c"}, {{"", "target word", "other stuff here"},
                                           {"zzz", "", "target"},
                                           {"target", "", ""},
                                           {"", "", ""}});
  // Best match in field b of [a, b, c]: 500; in c: 0; in a: 1000.
  EXPECT_EQ(idx.score("target", 0), combine(1, 1, 1e6, 500, 0.5));
  EXPECT_EQ(idx.score("target", 1), combine(1, 1, 1e6, 0, 1.0));
  EXPECT_EQ(idx.score("target", 2), combine(1, 1, 1e6, 1000, 1.0));
  EXPECT_EQ(idx.score("target", 3), 0.0);
  // A fuzzy match reports the field of the variant that holds the document.
  EXPECT_EQ(idx.score("targets", 1), combine(0.5, 1, 1e6, 0, 1.0));
}

TEST(SearchIndex, CascadeProximity) {
  SearchIndex idx = single({"alpha xxa xxb xxc xxd xxe xxf xxg alpha alphas", "alpha"});
  std::vector<uint16_t> b = idx.cascade_proximity(std::vector<std::string>{"alpha", "alphas"}, 0);
  std::sort(b.begin(), b.end());
  EXPECT_EQ(b, (std::vector<uint16_t>{0, 1, 1}));
  EXPECT_EQ(idx.cascade_proximity(std::vector<std::string>{"alpha"}, 1), std::vector<uint16_t>{0});
  EXPECT_TRUE(idx.cascade_proximity(std::vector<std::string>{"beta"}, 0).empty());
}

// Every truncation and many random corruptions of the blob and the term map
// answer none or a bitmap, never a crash, an out-of-bounds read or a message.
TEST(SearchIndex, DamagedBytesAnswerNone) {
  std::vector<std::string> texts;
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    texts.push_back("word" + std::to_string(i % 17) + " common " + (i % 2 ? "odd" : "even"));
  }
  // One dense term so that a bitset container is in the blob.
  for (int i = 0; i < 6000; ++i) texts.push_back("dense");
  SearchIndex clean = single(texts);
  const std::vector<std::string> probes = {"common", "odd", "even", "dense", "word3", "word16"};
  testing::internal::CaptureStderr();
  SearchIndex idx = clean;
  for (size_t n = 0; n < clean.bitmaps.size(); n += (n < 2000 ? 1 : 97)) {
    idx.bitmaps.assign(clean.bitmaps.begin(), clean.bitmaps.begin() + n);
    idx.bitmaps.shrink_to_fit();
    for (const auto& p : probes) (void)idx.get_bitmap(p);
    (void)idx.search("common odd words");
  }
  for (int i = 0; i < 2000; ++i) {
    idx.bitmaps = clean.bitmaps;
    idx.term_map = clean.term_map;
    std::vector<uint8_t>& target = i % 2 ? idx.bitmaps : idx.term_map;
    for (int f = 0; f < 3; ++f) target[rng() % target.size()] = static_cast<uint8_t>(rng());
    for (const auto& p : probes) (void)idx.get_bitmap(p);
    (void)idx.search_fuzzy_with_terms("wrd3", 2);
    (void)idx.score("common dense", static_cast<uint32_t>(i % 300));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The ids of an ordinal set.
std::set<uint64_t> ids_of(const SearchIndex& idx, const Bitmap& ordinals) {
  std::set<uint64_t> out;
  for (uint32_t o : ordinals.to_vector()) out.insert(idx.doc_ids.at(o));
  return out;
}

// Whether `idx` answers every read as `fresh` does, ordinals aside.
void expect_same_answers(const SearchIndex& idx, const SearchIndex& fresh, const std::string& when) {
  SCOPED_TRACE(when);
  ASSERT_EQ(idx.doc_count, fresh.doc_count);
  // Exact words, words one or two edits from several, words in no document.
  static const std::vector<std::string> kQueries = {
      "house", "hose", "houses horse", "river", "rivr", "stones", "apple", "appel", "green house",
      "alpha stone river", "mouse", "greenhouses", "zzz", "rivers gamma", "beta"};
  for (const std::string& q : kQueries) {
    EXPECT_EQ(ids_of(idx, idx.search(q)), ids_of(fresh, fresh.search(q))) << q;
    for (const auto& [id, ordinal] : fresh.doc_index) {
      ASSERT_TRUE(idx.doc_index.contains(id)) << id;
      EXPECT_EQ(idx.score(q, idx.doc_index.at(id)), fresh.score(q, ordinal)) << q << " " << id;
    }
    for (uint32_t d : {0u, 1u, 2u}) {
      auto [bits, terms] = idx.search_fuzzy_with_terms(q, d);
      auto [fresh_bits, fresh_terms] = fresh.search_fuzzy_with_terms(q, d);
      EXPECT_EQ(terms, fresh_terms) << q << " " << d;
      EXPECT_EQ(ids_of(idx, bits), ids_of(fresh, fresh_bits)) << q << " " << d;
    }
  }
}

std::string record(const SearchIndex& idx) {
  StringSink sink;
  idx.write_binary(sink);
  return sink.bytes();
}

// Documents added, replaced and removed one at a time, with folds between:
// every read answers as a build over the live documents, and a fold in the
// documents' order gives that build byte for byte.
TEST(SearchIndex, FollowsChangesAsAFreshBuildWould) {
  static const std::vector<std::string> kWords = {"house", "horse", "mouse", "houses", "river", "rivers", "stone",
                                                  "stones", "apple", "green", "alpha", "beta", "gamma", "greenhouse"};
  std::mt19937 rng(61);
  auto text = [&] {
    std::string t;
    for (size_t n = rng() % 6; n > 0; --n) t += kWords[rng() % kWords.size()] + (rng() % 3 ? " " : ", ");
    return t;
  };
  const std::vector<std::string> fields = {"title", "body"};
  // The live documents in member order: a replaced one keeps its place.
  std::vector<SearchDocument> live;
  for (uint64_t id = 1; id <= 12; ++id) live.push_back({id, {text(), text()}});
  SearchIndex idx = SearchIndex::build(fields, live);
  uint64_t next_id = 13;
  for (int step = 0; step < 300; ++step) {
    const unsigned what = rng() % 10;
    if (what < 4 || live.empty()) {
      live.push_back({next_id++, {text(), text()}});
      idx.add_document(live.back());
    } else if (what < 7) {
      SearchDocument& doc = live[rng() % live.size()];
      doc.texts = {text(), rng() % 4 ? text() : std::string()};
      idx.add_document(doc);
    } else if (what < 9) {
      const size_t at = rng() % live.size();
      EXPECT_TRUE(idx.remove_document(live[at].id));
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      EXPECT_FALSE(idx.remove_document(next_id + 5));
      // Now and then the changes are folded in, in no particular order.
      if (step % 3 == 0) idx.fold();
    }
    const SearchIndex fresh = SearchIndex::build(fields, live);
    if (step % 7 == 0 || step == 299) expect_same_answers(idx, fresh, "step " + std::to_string(step));
    if (step % 50 == 0 || step == 299) {
      SearchIndex folded = idx;
      std::vector<uint64_t> order;
      for (const SearchDocument& doc : live) order.push_back(doc.id);
      folded.fold(order);
      EXPECT_TRUE(folded.folded());
      EXPECT_EQ(record(folded), record(fresh)) << "step " << step;
    }
  }
  // Everything removed: no term is left.
  for (const SearchDocument& doc : live) idx.remove_document(doc.id);
  expect_same_answers(idx, SearchIndex::build(fields, {}), "all removed");
  idx.fold();
  EXPECT_EQ(record(idx), record(SearchIndex::build(fields, {})));
}

TEST(Bitmap, PortableFormCheckedBeforeReading) {
  Bitmap array = Bitmap::of({1, 5, 70000, 4000000000u});
  Bitmap dense;
  for (uint32_t i = 0; i < 10000; i += 2) dense.add(i);
  Bitmap runs;
  for (uint32_t i = 100; i < 5000; ++i) runs.add(i);
  for (uint32_t i = 65536 * 3; i < 65536 * 3 + 300; ++i) runs.add(i);
  std::vector<Bitmap> cases = {Bitmap(), array, dense, runs};
  // A run-optimized copy exercises the run-container cookie.
  {
    std::vector<uint8_t> bytes;
    runs.serialize_portable(&bytes);
    roaring_bitmap_t* r = roaring_bitmap_portable_deserialize_safe(reinterpret_cast<char*>(bytes.data()), bytes.size());
    roaring_bitmap_run_optimize(r);
    std::vector<uint8_t> opt(roaring_bitmap_portable_size_in_bytes(r));
    roaring_bitmap_portable_serialize(r, reinterpret_cast<char*>(opt.data()));
    roaring_bitmap_free(r);
    auto back = Bitmap::deserialize_portable(opt);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, runs);
    ASSERT_EQ(Bitmap::portable_length(opt).value_or(0), opt.size());
    testing::internal::CaptureStderr();
    for (size_t n = 0; n < opt.size(); ++n) EXPECT_FALSE(Bitmap::deserialize_portable(std::span(opt.data(), n)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  std::mt19937 rng(11);
  testing::internal::CaptureStderr();
  for (const Bitmap& b : cases) {
    std::vector<uint8_t> bytes;
    b.serialize_portable(&bytes);
    auto back = Bitmap::deserialize_portable(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, b);
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
      EXPECT_FALSE(Bitmap::deserialize_portable(cut));
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(Bitmap::deserialize_portable(longer));
    EXPECT_EQ(Bitmap::portable_length(longer).value_or(0), bytes.size());
    for (int i = 0; i < 500; ++i) {
      std::vector<uint8_t> bad = bytes;
      bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      if (auto r = Bitmap::deserialize_portable(bad)) (void)r->cardinality();
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace morvane::search::index
