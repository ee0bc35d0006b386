/*
 * Works bottom up: which words a text yields, then the bytes a posting list takes, then an index
 * that joins the two. The later index tests compare against results reached another way: a score
 * formula written out here, lists gathered in a std::map, or a fresh build over the live
 * documents. Several of them demand equal scores rather than close ones, so even a change in the
 * order of floating-point operations can fail them. Random data comes from fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bm25/index.h"
#include "bm25/postings.h"
#include "bm25/tokenizer.h"

namespace morvane::bm25 {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenizer, Table) {
  struct Case {
    std::string text;
    Tokens want;
  };
  // A word is kept from three UTF-8 bytes up, not three characters: 'né' is 3 bytes and stays, 'ß'
  // and 'ab' are 2 and go. The literal with \xff\xfe is split in two because a hex escape swallows
  // every hex digit after it, and c, d and e are hex digits.
  const std::vector<Case> cases = {
      {"Hello, WORLD! a1 ok x-ray", {"hello", "world", "ray"}},
      {"naïve café", {"naïve", "café"}},
      {"日本", {"日本"}},
      {"ß", {}},
      {"né ab abc", {"né", "abc"}},
      {"", {}},
      {"ΟΔΟΣ ΣΑΣ", {"οδος", "σας"}},        // final sigma at word ends only
      {"İSTANBUL", {"stanbul"}},  // İ -> i + U+0307; the mark is not Alphabetic and splits
      {"x²³ ⅫⅫ 42", {"x²³", "ⅻⅻ"}},       // No and Nl count; '42' is 2 bytes
      {"abc\u0301def", {"abc", "def"}},      // combining acute (Mn, not Alphabetic) splits
      {"ab\xff\xfe" "cde", {"cde"}},         // ill-formed bytes split like punctuation
      {"tab\tnew\nline", {"tab", "new", "line"}},
      {"ǅemal", {"ǆemal"}},                  // title-case digraph
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenizer::tokenize(c.text), c.want) << c.text;
  }
}

// ASCII text takes a path of its own; a trailing non-ASCII word too short to
// be kept sends the same text down the general one.
TEST(Tokenizer, AsciiTextTokenizesAsOtherText) {
  const std::vector<std::string> texts = {
      "Hello, WORLD! a1 ok x-ray", "MiXeD123 end", "abc", "ABC", "ab", "AB9", "  lead and trail  ",
      "\x7f~abcZ\tq", "under_score dash-ed 1234567 0x1F", "zZz", "end with CAPS"};
  for (const std::string& t : texts) {
    // The space keeps é a word by itself, 2 bytes long and so dropped. Joined to the text it would
    // lengthen the neighbouring word and change the expected tokens.
    EXPECT_EQ(tokenizer::tokenize(t), tokenizer::tokenize(t + " \u00e9")) << t;
    EXPECT_EQ(tokenizer::tokenize(t), tokenizer::tokenize("\u00e9 " + t)) << t;
  }
}

TEST(Tokenizer, Positions) {
  using P = std::vector<std::pair<std::string, std::uint32_t>>;
  // Positions number the kept words only: 'an' and 'a' use up no number, so 'day' directly follows
  // 'apple'.
  EXPECT_EQ(tokenizer::tokenize_with_positions("an apple a day keeps"),
            (P{{"apple", 0}, {"day", 1}, {"keeps", 2}}));
  std::size_t n = tokenizer::for_each_token("One two three", [](std::string_view) {});
  EXPECT_EQ(n, 3u);
}


using index::Bm25Index;
using index::TextDoc;
using postings::Posting;

TEST(Postings, EncodeFixtureAndRoundTrip) {
  std::vector<Posting> list = {{5, 1}, {300, 2}};
  // A four-byte little-endian count, then an id gap and a frequency for each posting, both
  // varints. The gap 300 - 5 = 295 is 2 * 128 + 39, so it is written low seven bits first as 0x27
  // | 0x80 = 0xA7, then 0x02.
  std::vector<std::uint8_t> want = {0x02, 0x00, 0x00, 0x00, 0x05, 0x01, 0xA7, 0x02, 0x02};
  EXPECT_EQ(postings::encode_postings_to_file(list), want);

  // Covers the extremes: a first id of 0, a gap of UINT64_MAX - 2 that needs a ten-byte varint,
  // and the largest 32-bit frequency.
  std::vector<Posting> big = {{0, 0}, {1, 7}, {UINT64_MAX - 1, 1}, {UINT64_MAX, 0xFFFFFFFF}};
  auto bytes = postings::encode_postings_to_file(big);
  postings::PostingCursor cur(bytes);
  EXPECT_EQ(cur.count(), 4u);
  std::vector<Posting> back;
  while (cur.next()) back.push_back({cur.doc(), cur.tf()});
  EXPECT_EQ(back, big);
}

TEST(Postings, DecodeVarint) {
  using V = std::vector<std::uint8_t>;
  auto dec = [](const V& v) { return postings::decode_varint(v); };
  EXPECT_EQ(dec({0x05}), std::make_pair(std::uint64_t{5}, std::size_t{1}));
  // The second number is how many bytes were consumed; the 0xFF after the value is left unread.
  EXPECT_EQ(dec({0xA7, 0x02, 0xFF}), std::make_pair(std::uint64_t{295}, std::size_t{2}));
  // Nine bytes carry 63 bits, so the tenth has only bit 63 left to supply.
  V max(9, 0xFF);
  max.push_back(0x01);
  EXPECT_EQ(dec(max), std::make_pair(UINT64_MAX, std::size_t{10}));
  V high = max;
  high.back() = 0x7F;  // only the lowest bit of the tenth byte counts
  EXPECT_EQ(dec(high), std::make_pair(UINT64_MAX, std::size_t{10}));
  // Differs from the accepted input above only in the top bit of the tenth byte, which announces
  // an eleventh.
  V too_long(10, 0xFF);
  EXPECT_FALSE(dec(too_long).has_value());
  // Input that ends while the last byte still announces another gives no value, and neither does
  // empty input.
  EXPECT_FALSE(dec({0x80, 0x80}).has_value());
  EXPECT_FALSE(dec({}).has_value());
}

TEST(Bm25, BuildLayout) {
  // Ids are out of order on purpose: ordinals follow the input (300 is 0, 5 is 1, 9 is 2), while
  // postings are sorted by id. 'ab' is too short to keep, so document 9 has length 0 yet still
  // counts in the average.
  std::vector<TextDoc> docs = {{300, "zeta alpha alpha"}, {5, "alpha"}, {9, "ab"}};
  Bm25Index idx = Bm25Index::build("body", docs);
  EXPECT_EQ(idx.field(), "body");
  EXPECT_EQ(idx.doc_count(), 3u);
  EXPECT_EQ(idx.total_len(), 4u);
  EXPECT_DOUBLE_EQ(idx.avg_doc_len(), 4.0 / 3.0);
  EXPECT_EQ(idx.doc_lengths(), (std::vector<std::uint32_t>{3, 1, 0}));
  EXPECT_EQ(idx.doc_index().at(9), 2u);
  ASSERT_EQ(idx.terms().size(), 2u);
  const auto& alpha = idx.terms().at("alpha");
  const auto& zeta = idx.terms().at("zeta");
  EXPECT_EQ(alpha.offset, 0u);
  // 4 bytes of count, 2 for {5, 1} and 3 for the gap 295 with its frequency. The 9 bytes are then
  // padded to 16, where zeta starts.
  EXPECT_EQ(alpha.len, 9u);
  EXPECT_EQ(zeta.offset, 16u);  // aligned to 8, terms in bytewise order
  EXPECT_EQ(idx.get_postings(alpha), (std::vector<Posting>{{5, 1}, {300, 2}}));
  EXPECT_EQ(idx.get_postings(zeta), (std::vector<Posting>{{300, 1}}));
  std::vector<std::uint8_t> head(idx.postings().begin(), idx.postings().begin() + 16);
  EXPECT_EQ(head, (std::vector<std::uint8_t>{2, 0, 0, 0, 5, 1, 0xA7, 2, 2, 0, 0, 0, 0, 0, 0, 0}));
  // Entries outside the blob decode to nothing.
  EXPECT_TRUE(idx.get_postings({16, 1000}).empty());
  EXPECT_TRUE(idx.get_postings({1u << 20, 4}).empty());
  // Three bytes cannot hold even the four-byte count that opens a list.
  EXPECT_TRUE(idx.get_postings({0, 3}).empty());
}

// One word's share of a BM25 score, with k1 = 1.2 and b = 0.75. Keep the grouping as it is: a
// caller below compares the result for exact equality, and regrouping may change the last bits.
// For tf 2, dl 3 and avgdl 1.5 it gives 4.4 / (1.75 * 1.2 + 2), about 1.073 times the idf.
double bm25_term(double tf, double dl, double avgdl, double idf) {
  return ((tf * 2.2) * idf) / (((dl * 0.75) / avgdl + 0.25) * 1.2 + tf);
}

TEST(Bm25, ScoresAndDelete) {
  std::vector<TextDoc> docs = {
      {1, "cat dog cat"},  // dl 3
      {2, "cat"},          // dl 1
      {3, "dog bird"},     // dl 2
      {4, "zz"},           // dl 0: counts in N and lowers avgdl
  };
  Bm25Index idx = Bm25Index::build("t", docs);
  const double n = 4, avgdl = 6.0 / 4.0;
  // Both words occur in two of the four documents, so each idf is ln(2.5 / 2.5 + 1) = ln 2.
  const double idf_cat = std::log((n - 2 + 0.5) / (2 + 0.5) + 1.0);
  const double idf_dog = idf_cat;
  auto hits = idx.search("cat dog", 10);
  ASSERT_EQ(hits.size(), 3u);
  const double s1 = bm25_term(2, 3, avgdl, idf_cat) + bm25_term(1, 3, avgdl, idf_dog);
  const double s2 = bm25_term(1, 1, avgdl, idf_cat);
  const double s3 = bm25_term(1, 2, avgdl, idf_dog);
  // In units of ln 2 the three scores are about 1.78, 1.16 and 0.88; with no ties the order is
  // fully determined.
  EXPECT_EQ(hits[0].id, 1u);
  EXPECT_DOUBLE_EQ(hits[0].score, s1);
  EXPECT_EQ(hits[1].id, 2u);
  EXPECT_DOUBLE_EQ(hits[1].score, s2);
  EXPECT_EQ(hits[2].id, 3u);
  EXPECT_DOUBLE_EQ(hits[2].score, s3);
  // Query term frequency plays no part; unknown and short tokens are ignored.
  auto again = idx.search("CAT cat dog dog unknown x", 10);
  ASSERT_EQ(again.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(again[i].score, hits[i].score);
  EXPECT_EQ(idx.search("cat dog", 1).size(), 1u);
  EXPECT_TRUE(idx.search("cat", 0).empty());
  EXPECT_TRUE(idx.search("unknown", 10).empty());
  EXPECT_TRUE(idx.search("a b", 10).empty());

  // Delete: N drops to 3, total_len to 3, df of both words to 1, as in a
  // fresh build without the document.
  EXPECT_TRUE(idx.erase(1));
  // The result tells whether the document was there, so a second erase and an unknown id both give
  // false and leave the counts below untouched.
  EXPECT_FALSE(idx.erase(1));
  EXPECT_FALSE(idx.erase(99));
  EXPECT_EQ(idx.doc_count(), 3u);
  EXPECT_EQ(idx.total_len(), 3u);
  const double idf2 = std::log((3 - 1 + 0.5) / (1 + 0.5) + 1.0);
  auto after = idx.search("cat dog", 10);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].id, 2u);
  EXPECT_DOUBLE_EQ(after[0].score, bm25_term(1, 1, 1.0, idf2));
  EXPECT_EQ(after[1].id, 3u);
  EXPECT_DOUBLE_EQ(after[1].score, bm25_term(1, 2, 1.0, idf2));
}

TEST(Bm25, ErasedDocumentLeavesTheFrequencies) {
  Bm25Index idx = Bm25Index::build("t", std::vector<TextDoc>{{10, "apple"}, {20, "apple pie"}});
  ASSERT_TRUE(idx.erase(10));
  // N 1, df 1 (not 2: the erased document no longer counts), dl 2, avgdl 2.
  auto hits = idx.search("apple", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 20u);
  // The idf is ln(0.5 / 1.5 + 1), about 0.29: the 1.0 inside the logarithm keeps it positive even
  // for a word that every document holds.
  EXPECT_EQ(hits[0].score, bm25_term(1, 2, 2, std::log((1 - 1 + 0.5) / 1.5 + 1.0)));
  ASSERT_TRUE(idx.erase(20));
  EXPECT_TRUE(idx.search("apple", 10).empty());
  EXPECT_EQ(idx.doc_count(), 0u);
  EXPECT_EQ(idx.total_len(), 0u);
}

TEST(Bm25, EmptyAndRepeatedIds) {
  Bm25Index empty = Bm25Index::build("t", std::vector<TextDoc>{});
  // With no documents the average is defined as 1.0 instead of 0 / 0.
  EXPECT_EQ(empty.avg_doc_len(), 1.0);
  EXPECT_TRUE(empty.search("anything", 10).empty());
  // A repeated id keeps its last ordinal; its postings merge.
  Bm25Index dup = Bm25Index::build("t", std::vector<TextDoc>{{7, "red red"}, {8, "red"}, {7, "red blue"}});
  // The count is of texts given, not of distinct ids. For 'red', document 7 gathers 2 + 1 = 3
  // occurrences in one posting, and a search returns it once.
  EXPECT_EQ(dup.doc_count(), 3u);
  EXPECT_EQ(dup.doc_index().at(7), 2u);
  EXPECT_EQ(dup.get_postings(dup.terms().at("red")), (std::vector<Posting>{{7, 3}, {8, 1}}));
  EXPECT_EQ(dup.search("red", 10).size(), 2u);
}

// Every list against one gathered term by term from the tokens, over
// documents out of id order, with repeated ids, empty texts and capitals.
TEST(Bm25, BuildListsHoldEveryDocumentOfTheirTerm) {
  const char* words[] = {"alpha", "Beta", "GAMMA", "delta", "été", "ab", "omega", "Alpha"};
  std::mt19937_64 rng(11);
  std::vector<TextDoc> docs;
  for (int d = 0; d < 400; ++d) {
    std::string text;
    for (int i = rng() % 12; i > 0; --i) text += std::string(words[rng() % 8]) + (rng() % 4 ? " " : ", ");
    // About two in three ids come from a pool of 150, so repeats are plentiful. Multiplying by an
    // odd constant modulo 2^64 keeps distinct numbers distinct but scatters their order.
    docs.emplace_back(rng() % 3 ? rng() % 150 * 0x9E3779B97F4A7C15ULL : rng(), text);
  }
  // Both maps iterate in the order the index must use: terms by unsigned bytes, then ids
  // ascending. Repeated ids add up in the same slot.
  std::map<std::string, std::map<std::uint64_t, std::uint32_t>> want;
  for (const auto& [id, text] : docs) {
    for (const std::string& tok : tokenizer::tokenize(text)) ++want[tok][id];
  }
  Bm25Index idx = Bm25Index::build("t", docs);
  ASSERT_EQ(idx.terms().size(), want.size());
  std::uint64_t end = 0;
  for (const auto& [term, list] : want) {
    const auto& entry = idx.terms().at(term);
    // Rounds up to a multiple of 8: 9 becomes 16, and 16 stays 16.
    EXPECT_EQ(entry.offset, (end + 7) & ~std::uint64_t{7}) << term;  // bytewise term order, aligned
    end = entry.offset + entry.len;
    std::vector<Posting> expect;
    for (const auto& [id, tf] : list) expect.push_back({id, tf});
    EXPECT_EQ(idx.get_postings(entry), expect) << term;
  }
  // Padding goes only between lists, so the blob ends with the last list's final byte.
  EXPECT_EQ(idx.postings().size(), end);
}

TEST(Bm25, TopKMatchesFullSort) {
  std::vector<TextDoc> docs;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
  for (std::uint64_t i = 0; i < 500; ++i) {
    std::string text;
    for (std::uint64_t j = 0; j < (i % 13) + 1; ++j) {
      text += words[(i * 7 + j * 3) % 5];
      text += ' ';
    }
    docs.emplace_back(i * 0x9E3779B97F4A7C15ULL, text);
  }
  Bm25Index idx = Bm25Index::build("t", docs);
  auto all = idx.search("alpha gamma omega", SIZE_MAX);
  auto top = idx.search("alpha gamma omega", 10);
  ASSERT_EQ(top.size(), 10u);
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i - 1].score, all[i].score);
  // Only scores are compared, because ties are common: documents i and i + 65 hold the same text,
  // and which of them comes first is left open.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(top[i].score, all[i].score);
}

TEST(Bm25, MatchesAmongAreTheMatchesOfThoseDocuments) {
  // Every third document asked for, ids not in the index and erased ones
  // among them; scores equal the whole walk's exactly.
  std::vector<TextDoc> docs;
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega"};
  for (std::uint64_t i = 0; i < 400; ++i) {
    std::string text;
    for (std::uint64_t j = 0; j < (i % 7) + 1; ++j) text += std::string(words[(i * 5 + j * 3) % 5]) + ' ';
    docs.emplace_back(i * 0x9E3779B97F4A7C15ULL, text);
  }
  Bm25Index idx = Bm25Index::build("t", docs);
  // Erases every eleventh document. The ids asked for below step by 3 up to 420, so they include
  // erased ones (i = 33) and some never added (i = 402).
  for (std::uint64_t i = 0; i < 400; i += 11) idx.erase(i * 0x9E3779B97F4A7C15ULL);
  for (const char* query : {"alpha", "gamma omega alpha", "delta delta", "absent", ""}) {
    const auto all = idx.matches(query);
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < 420; i += 3) ids.push_back(i * 0x9E3779B97F4A7C15ULL);
    // The products wrap around 64 bits, so they do not ascend with i, and the binary search below
    // needs sorted ids.
    std::sort(ids.begin(), ids.end());
    std::vector<index::Bm25Hit> want;
    // Filtering keeps the order of the full result, so matches_among has to return its hits in
    // that same order.
    for (const auto& h : all)
      if (std::binary_search(ids.begin(), ids.end(), h.id)) want.push_back(h);
    const auto got = idx.matches_among(query, ids);
    ASSERT_EQ(got.size(), want.size()) << query;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << query;
      EXPECT_EQ(got[i].score, want[i].score) << query;
    }
    EXPECT_TRUE(idx.matches_among(query, {}).empty());
    // Every hit's document is among the postings, and the bound counts them.
    const auto held = idx.posting_ids(query);
    EXPECT_EQ(idx.match_bound(query), held.size()) << query;
    // Tested in one direction only: the postings may also name documents that are not hits.
    for (const auto& h : all) EXPECT_NE(std::find(held.begin(), held.end(), h.id), held.end()) << query;
  }
}

// Puts, replacements and erasures, folded now and then or left waiting,
// score exactly as a fresh build over the live documents: same ids, same
// order, same bits.
TEST(Bm25, WritesScoreAsAFreshBuild) {
  const char* words[] = {"alpha", "beta", "gamma", "delta", "omega", "Alpha", "ÉTÉ", "x"};
  const char* queries[] = {"alpha", "beta gamma", "omega delta alpha", "été", "unknown beta", "x"};
  struct Case {
    std::uint64_t ids;  // distinct ids drawn from
    int steps;
    int fold_every;     // 0: only the index's own folds
  };
  // With 40 ids over 600 steps the same documents are replaced and erased many times, with and
  // without explicit folds; 3000 ids spread the writes over far more documents.
  for (const Case& c : {Case{40, 600, 0}, Case{40, 600, 37}, Case{3000, 4000, 0}}) {
    std::mt19937_64 rng(c.ids + c.steps + c.fold_every);
    auto text = [&] {
      std::string t;
      for (int i = rng() % 9; i > 0; --i) t += std::string(words[rng() % 8]) + " ";
      return t;
    };
    // The model the index is checked against: each write below goes to both.
    std::map<std::uint64_t, std::string> live;
    for (std::uint64_t i = 0; i < c.ids / 2; ++i) live[rng() % c.ids * 0x9E3779B97F4A7C15ULL] = text();
    std::vector<TextDoc> docs(live.begin(), live.end());
    Bm25Index idx = Bm25Index::build("t", docs);
    for (int step = 0; step < c.steps; ++step) {
      const std::uint64_t id = rng() % c.ids * 0x9E3779B97F4A7C15ULL;
      if (rng() % 3 == 0) {
        // The index must report an erasure exactly when the model held the id.
        EXPECT_EQ(idx.erase(id), live.erase(id) == 1);
      } else {
        std::string t = text();
        idx.put(id, t);
        live[id] = t;
      }
      if (c.fold_every && step % c.fold_every == 0) idx.fold();
      // A fresh build at every step would be slow, so checks fall on multiples of 97 and on the
      // last step. With folds every 37 steps, only step 0 is checked straight after a fold; the
      // other checks come at least one step later.
      if (step % 97 != 0 && step != c.steps - 1) continue;
      std::vector<TextDoc> now(live.begin(), live.end());
      Bm25Index fresh = Bm25Index::build("t", now);
      ASSERT_EQ(idx.doc_count(), fresh.doc_count());
      ASSERT_EQ(idx.total_len(), fresh.total_len());
      for (const char* q : queries) {
        auto got = idx.matches(q);
        auto want = fresh.matches(q);
        ASSERT_EQ(got.size(), want.size()) << q << " at step " << step;
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].id, want[i].id);
          // Comparing bits is stricter than comparing doubles, which would take 0.0 and -0.0 as
          // equal.
          EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].score), std::bit_cast<std::uint64_t>(want[i].score)) << q;
        }
        auto top = idx.search(q, 7);
        auto fresh_top = fresh.search(q, 7);
        ASSERT_EQ(top.size(), fresh_top.size());
        for (std::size_t i = 0; i < top.size(); ++i) EXPECT_EQ(top[i].score, fresh_top[i].score);
      }
    }
    // A fold leaves the layout a fresh build has.
    idx.fold();
    std::vector<TextDoc> now(live.begin(), live.end());
    Bm25Index fresh = Bm25Index::build("t", now);
    EXPECT_EQ(idx.postings(), fresh.postings());
    // Terms whose last document was erased or replaced must be gone as well, or the two tables
    // would differ.
    EXPECT_EQ(idx.terms(), fresh.terms());
  }
}

}  // namespace
}  // namespace morvane::bm25
