/*
 * Checks an index that keeps a 96-bit signature and the text of each document. A pattern first
 * selects candidate ids, which may include wrong ones, and a verify step then tests the texts
 * themselves; search gives the result of both. Further tests cover large result sets and the
 * collection of strings from JSON into one index per path. Random texts finally compare candidates
 * and results with the LIKE and ILIKE matchers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/json.h"
#include "text_index/gist.h"
#include "text_index/query.h"
#include "text_index/trigram.h"
#include "text_index_test_util.h"
#include "core/write_support.h"

namespace morvane::text_index::gist {
namespace {

using Ids = std::vector<std::uint64_t>;

// Computes the expected signature independently of the index. A remainder of 70 sets bit 6 of word
// 1, and grams with the same remainder share a bit, which is why a signature can admit a document
// that lacks the gram.
Signature bits_of(std::initializer_list<std::string_view> grams) {
  Signature s{0, 0};
  for (auto g : grams) {
    std::uint32_t h = trigram::trigram_key(g) % 96;
    s[h / 64] |= std::uint64_t{1} << (h % 64);
  }
  return s;
}

TEST(Gist, SignaturesAndVerify) {
  std::vector<TextDoc> docs = {{1, "Hello"}, {2, "alpha beta"}, {3, "ab"}, {4, "xyz"}};
  GiSTIndex idx = GiSTIndex::build("f", docs);
  EXPECT_EQ(idx.doc_count(), 4u);
  ASSERT_NE(idx.signature(1), nullptr);
  EXPECT_EQ(*idx.signature(1), bits_of({" he", "hel", "ell", "llo", "lo "}));
  EXPECT_EQ(*idx.signature(3), (Signature{0, 0}));  // short text: kept, empty signature
  EXPECT_EQ(*idx.text(1), "hello");
  EXPECT_EQ(idx.signature(99), nullptr);

  Ids cand = idx.ilike_candidates("%ELL%");
  // Tests membership, not equality, because shared bits may let other documents through.
  EXPECT_TRUE(std::find(cand.begin(), cand.end(), 1) != cand.end());
  EXPECT_EQ(idx.verify(cand, "%ELL%", std::nullopt, true), (Ids{1}));
  // LIKE stays case-sensitive on a GiST field.
  EXPECT_EQ(idx.verify(cand, "%ELL%", std::nullopt, false), Ids{});
  EXPECT_EQ(idx.verify(cand, "%ell%", std::nullopt, false), (Ids{1}));
  // The text read above is "hello", yet "He%" matches with case respected and "he%" does not, so
  // the original spelling must be kept as well.
  EXPECT_EQ(idx.verify({1}, "He%", std::nullopt, false), (Ids{1}));
  EXPECT_EQ(idx.verify({1}, "he%", std::nullopt, false), Ids{});
  // The check anchors a pattern end without '%' as the matchers do.
  EXPECT_EQ(idx.verify({1}, "ell", std::nullopt, true), Ids{});
  EXPECT_EQ(idx.verify({1}, "%llo", std::nullopt, true), (Ids{1}));
  EXPECT_EQ(idx.verify({1}, "hello", std::nullopt, true), (Ids{1}));
  EXPECT_EQ(idx.search("hel%", true), (Ids{1}));
  EXPECT_EQ(idx.search("el%", true), Ids{});

  // No trigram: every document is a candidate, the short one included.
  EXPECT_EQ(idx.ilike_candidates("%ab%"), (Ids{1, 2, 3, 4}));
  EXPECT_EQ(idx.ilike_candidates("%ab%", 2), (Ids{1, 2}));
  // "alpha beta" has a space between its 'a' and 'b', so of the four candidates just id 3
  // survives.
  EXPECT_EQ(idx.verify(idx.ilike_candidates("%ab%"), "%ab%", std::nullopt, true), (Ids{3}));
  EXPECT_EQ(idx.verify(idx.ilike_candidates("%ab%"), "%ab%", std::nullopt, false), (Ids{3}));
  EXPECT_EQ(idx.search("%ab%", false), (Ids{3}));

  // Results follow the order of the given ids, not ascending order, and stop at the limit of 2.
  EXPECT_EQ(idx.verify({4, 1, 7}, "%%", 2, true), (Ids{4, 1}));
  EXPECT_EQ(idx.verify({2}, "%alp%bet%", std::nullopt, true), (Ids{2}));
  // The pieces between '%' must occur in the pattern's order, and "bet" comes after "alp" in the
  // text.
  EXPECT_EQ(idx.verify({2}, "%bet%alp%", std::nullopt, true), Ids{});
  EXPECT_EQ(idx.verify({2}, "  alpha  ", std::nullopt, false), Ids{});  // trimmed, then anchored
  EXPECT_EQ(idx.verify({2}, "  alpha%  ", std::nullopt, false), (Ids{2}));
  EXPECT_EQ(idx.verify({1, 2, 4}, "%a%", 0, true), Ids{});
  EXPECT_EQ(idx.verify({99}, "%a%", std::nullopt, true), Ids{});

  // A later pair with the same id replaces the earlier one.
  GiSTIndex re = GiSTIndex::build("f", std::vector<TextDoc>{{1, "first"}, {1, "second"}});
  EXPECT_EQ(re.size(), 1u);
  EXPECT_EQ(*re.text(1), "second");
}

TEST(Gist, NoCapWithoutLimit) {
  std::vector<TextDoc> docs;
  for (std::uint64_t i = 0; i < 20000; ++i) docs.emplace_back(i, "match " + std::to_string(i));
  GiSTIndex idx = GiSTIndex::build("f", docs);
  EXPECT_EQ(idx.ilike_candidates("%match%").size(), 20000u);
  EXPECT_EQ(idx.ilike_candidates("%match%", 50).size(), 50u);
  // Numbers below 20000 that begin with 1: 1 + 10 + 100 + 1000 + 10000 = 11111.
  EXPECT_EQ(idx.search("%match 1%", true).size(), 11111u);
  EXPECT_EQ(idx.search("%match 1%", true, 7).size(), 7u);
}

TEST(Gist, ExtractStringFields) {
  json::Value payload = json::parse(
      R"({"name":"Ann","tags":["x",{"k":"v"},3],"n":1,"o":{"p":{"q":"deep"},"": "empty key"}})");
  // Each call adds to the same map, so "name" collects one pair from payload 7 and one from
  // payload 9.
  PathDocs out;
  extract_string_fields(payload, 7, out);
  extract_string_fields(json::parse(R"("plain")"), 8, out);
  extract_string_fields(json::parse(R"({"name":"Bob"})"), 9, out);
  std::vector<std::string> paths;
  for (const auto& [p, docs] : out) paths.push_back(p);
  // Numbers leave no path, so "n" and "tags[2]" are absent. The empty key under "o" still adds its
  // dot and gives "o.".
  EXPECT_EQ(paths, (std::vector<std::string>{"<root>", "name", "o.", "o.p.q", "tags[0]", "tags[1].k"}));
  EXPECT_EQ(out.at("name"), (std::vector<TextDoc>{{7, "Ann"}, {9, "Bob"}}));
  EXPECT_EQ(out.at("<root>"), (std::vector<TextDoc>{{8, "plain"}}));
  GistRegistry reg = build_gist_indexes(out);
  EXPECT_EQ(reg.size(), 6u);
  // "bo" is too short for a trigram, so both names are candidates and the text check removes
  // "Ann".
  EXPECT_EQ(reg.at("name").search("%bo%", true), (Ids{9}));
}

// Candidates cover every match of the caller's matcher, and search returns
// exactly the matcher's documents.
TEST(GistProperty, CandidatesCoverMatches) {
  std::mt19937_64 rng(777);
  for (int round = 0; round < 60; ++round) {
    std::vector<TextDoc> docs;
    for (std::uint64_t i = 0; i < 40; ++i) docs.emplace_back(i, test_util::random_text(rng, 0, 14));
    GiSTIndex idx = GiSTIndex::build("f", docs);
    for (int q = 0; q < 60; ++q) {
      std::string pattern = test_util::random_pattern(rng, docs[rng() % docs.size()].second);
      // Fetched once and used for both case modes, so the candidates must cover the case-sensitive
      // matches too.
      Ids cand = idx.ilike_candidates(pattern);
      for (bool ci : {false, true}) {
        Ids want;
        for (const auto& [id, text] : docs) {
          // The ids are gathered in document order, and the equality checks below therefore also
          // require verify and search to keep that order.
          if (ci ? query::ilike_matches(text, pattern) : query::like_matches(text, pattern)) want.push_back(id);
        }
        for (std::uint64_t id : want)
          ASSERT_TRUE(std::find(cand.begin(), cand.end(), id) != cand.end()) << pattern;
        ASSERT_EQ(idx.verify(cand, pattern, std::nullopt, ci), want) << pattern << " ci " << ci;
        ASSERT_EQ(idx.search(pattern, ci), want) << pattern << " ci " << ci;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::text_index::gist
