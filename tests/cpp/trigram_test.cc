#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text_index/gist.h"
#include "text_index/query.h"
#include "text_index/trigram.h"
#include "text_index_test_util.h"

namespace morvane::text_index {
namespace {

using Grams = std::vector<std::string>;

TEST(Trigram, DocumentTrigrams) {
  struct Case {
    std::string text;
    Grams want;
  };
  const std::vector<Case> cases = {
      {"ab", {}},
      {"", {}},
      {"abc", {" ab", "abc", "bc "}},
      {"Abc D", {" ab", "abc", "bc ", "c d", " d "}},
      {"aaaa", {" aa", "aaa", "aaa", "aa "}},
      {"ÉTÉ", {" ét", "été", "té "}},
      // Final sigma is folded, so the document form does not depend on
      // where the sigma stands.
      {"ΑΣ.", {" ασ", "ασ.", "σ. "}},
      {"ΟΔΟΣ", {" οδ", "οδο", "δοσ", "οσ "}},
      // 'İ' becomes two characters: the text is 3 characters long.
      {"İa", {" i\u0307", "i\u0307a", "\u0307a "}},
  };
  for (const auto& c : cases) EXPECT_EQ(trigram::extract_trigrams(c.text), c.want) << c.text;
}

TEST(Trigram, PatternTrigrams) {
  struct Case {
    std::string pattern;
    Grams want;
  };
  // An anchored end (no '%' there) is padded with a space, which only a
  // document with the piece at that end of its text holds. Pieces of fewer
  // than 3 characters in all give nothing: such documents have no trigram.
  const std::vector<Case> cases = {
      {"%abc%", {"abc"}},
      {"abc%", {" ab", "abc"}},
      {"%abc", {"abc", "bc "}},
      {"abc", {" ab", "abc", "bc "}},
      {"%ab%", {}},
      {"ab", {}},
      {"ab%", {}},
      {"a%b%c", {}},           // " a", "b" and "c " are each too short for a window
      {"ab%c", {" ab"}},
      {"__abc", {" __", "__a", "_ab", "abc", "bc "}},  // '_' is an ordinary character
      {"abc__", {" ab", "abc", "bc_", "c__", "__ "}},
      {"a%bcd%", {"bcd"}},
      {"%ÉTÉ%", {"été"}},
      {"  abc  ", {" ab", "abc", "bc "}},                // trimmed like the matcher trims
      {"\u3000%abcd\u00a0", {"abc", "bcd", "cd "}},     // Unicode White_Space
      {"% abc %", {" ab", "abc", "bc "}},                // inner spaces are part of the piece
      {"abcd%xyz", {" ab", "abc", "bcd", "xyz", "yz "}},
      {"a_cd", {" a_", "a_c", "_cd", "cd "}},
      {"%ΟΣΑ%", {"οσα"}},
      {"%ΔΟΣ%", {"δοσ"}},  // 'ς' at the piece end is folded to 'σ'
      {"%İİ%", {"i\u0307i", "\u0307i\u0307"}},
      {"", {}},
      {"%", {}},
      {"ab\xff" "cdef", {}},  // ill-formed UTF-8: no trigram, scan instead
  };
  for (const auto& c : cases)
    EXPECT_EQ(trigram::extract_pattern_trigrams(c.pattern), c.want) << c.pattern;
}

TEST(Trigram, DedupAndKeys) {
  EXPECT_EQ(trigram::dedup_trigrams({"aaa", "abc", "aaa"}), (Grams{"aaa", "abc"}));
  EXPECT_EQ(trigram::trigram_key(""), 0x811C9DC5u);
  EXPECT_EQ(trigram::trigram_key("a"), 0xE40C292Cu);
  std::vector<std::uint32_t> keys;
  trigram::for_each_trigram_key("Abc D", [&](std::uint32_t k) { keys.push_back(k); });
  std::vector<std::uint32_t> want;
  for (const auto& g : trigram::extract_trigrams("Abc D")) want.push_back(trigram::trigram_key(g));
  EXPECT_EQ(keys, want);
}

TEST(LikeMatch, Table) {
  struct Case {
    std::string text, pattern;
    bool like, ilike;
  };
  const std::vector<Case> cases = {
      // An end without '%' is anchored: equality, prefix, suffix, contains.
      {"Hello World", "World", false, false},
      {"World", "World", true, true},
      {"World", "world", false, true},
      {"Hello World", "%World", true, true},
      {"Hello World", "%world", false, true},
      {"Hello World", "%WORLD", false, true},
      {"Hello World", "Hello%", true, true},
      {"Hello World", "World%", false, false},
      {"cab", "ab%", false, false},
      {" ab ", "ab%", false, false},
      {"abc", "ab%", true, true},
      {"abc", "%bc", true, true},
      {"abcd", "%bc", false, false},
      {"xaybz", "a%b", false, false},
      {"xaybz", "%a%b%", true, true},
      {"ayb", "a%b", true, true},
      {"ab", "a%b", true, true},
      {"ba", "%a%b%", false, false},
      {"abab", "ab%ab", true, true},
      {"ababab", "ab%ab", true, true},
      {"ab", "ab%ab", false, false},    // the two pieces may not overlap
      {"aba", "ab%ba", false, false},
      {"abba", "ab%ba", true, true},
      {"abxcdxcd", "ab%cd", true, true},  // the last piece ends the text
      {"abxcdx", "ab%cd%", true, true},
      {"abxcdx", "ab%cd", false, false},
      {"abc", "a_c", false, false},      // '_' is an ordinary character
      {"a_c", "a_c", true, true},
      {"xabcx", "abc", false, false},
      {"xabcx", "%abc%", true, true},
      {"abc", "abc", true, true},
      {"abc", "%%abc%%", true, true},
      {"abc", "a%%c", true, true},
      {"anything", "", false, false},    // empty: only the empty text
      {"", "", true, true},
      {"", "   ", true, true},
      {"anything", "   ", false, false},
      {"anything", "%", true, true},
      {"anything", "%%", true, true},
      {"", "%%", true, true},
      {"", "%a%", false, false},
      {"no-space", "% %", false, false},
      {"a space", "% %", true, true},
      {"abc", " abc ", true, true},      // the pattern is trimmed, the text is not
      {" abc ", " abc ", false, false},
      {" abc ", "% abc %", true, true},
      {"STRASSE", "straße", false, false},
      {"xxAByyCD", "%ab%cd%", false, true},
      {"xxAByyCD", "%cd%ab%", false, false},
      {"ΟΔΟΣ", "οδος", false, true},   // final sigma on both sides
      {"ΟΔΟΣΑ", "%ΔΟΣ%", true, true},   // the pattern's final sigma meets the text's 'σ'
      {"İstanbul", "i̇st%", false, true},
      // ASCII text is folded byte by byte as it is compared, at both anchors too.
      {"AAB", "%ab%", false, true},
      {"xAbAbC", "%abc%", false, true},
      {"ab", "%abc%", false, false},
      {"AB-CD", "%b%c%d%", false, true},
      {"ABCD", "%cd%ab%", false, false},
      {"[z]", "%{Z}%", false, false},
      {"@Z", "%`z%", false, false},
      {"ABC", "%äbc%", false, false},
      {"ABC", "abc", false, true},
      {"xABC", "abc", false, false},
      {"xABC", "%abc", false, true},
      {"ABCx", "%abc", false, false},
      {"ABxBC", "ab%bc", false, true},
      {"ABC", "ab%bc", false, false},  // the anchored pieces may not overlap
      {"\u212aelvin", "kelvin", false, true},  // the Kelvin sign lower-cases to 'k'
      // Longer ASCII texts are searched sixteen bytes at a time: matches on
      // either side of a block's end, letters next to '@', '[', '`' and '{'.
      {"the quick brown fox jumps over the lazy dog", "%LAZY DOG", false, true},
      {"THE QUICK BROWN FOX JUMPS OVER THE LAZY DOG", "%fox jumps%", false, true},
      {"aaaaaaaaaaaaaaaAaaaaaaaaaaaaaaaaaaaaaAB", "%aab%", false, true},
      {"aaaaaaaaaaaaaaaAaaaaaaaaaaaaaaaaaaaaaAB", "%aac%", false, false},
      {"@@@@@@@@@@@@@@@[[[[[[[[[[[[[[[[``````Z{", "%`z{%", false, true},
      {"@@@@@@@@@@@@@@@[[[[[[[[[[[[[[[[``````Z{", "%@z%", false, false},
      {"[[[[[[[[[[[[[[[[@@@@Z{@@@@@@@@@@@@@@@@@@@@", "%z{%", false, true},
      {"````````````````@@@@Ab@@@@@@@@@@@@@@@@@@@@", "%ab%", false, true},
      {"0123456789abcdef0123456789ABCDEF0123", "%fedcba%", false, false},
      {"0123456789abcdef0123456789ABCDEF0123", "%9AbCdEf0%", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query::like_matches(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
    EXPECT_EQ(query::ilike_matches(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
    EXPECT_EQ(query::LikeMatcher(c.pattern, false).matches(c.text), c.like) << c.pattern;
    EXPECT_EQ(query::LikeMatcher(c.pattern, true).matches(c.text), c.ilike) << c.pattern;
  }
}

// The matchers keep a few prepared patterns: patterns met in turn (more of
// them than are kept, one text under LIKE and ILIKE) keep their own answers.
TEST(LikeMatch, PatternsMetInTurnKeepTheirOwnAnswers) {
  const std::vector<std::string> patterns = {"%ab%", "AB%", "%b", "a%c", "%", "", "abc", "%Ab%", "ab"};
  const std::vector<std::string> texts = {"ABC", "abc", "xab", "", "cab", "ab"};
  for (int round = 0; round < 3; ++round) {
    for (const auto& p : patterns) {
      for (const auto& t : texts) {
        EXPECT_EQ(query::like_matches(t, p), query::LikeMatcher(p, false).matches(t)) << t << " LIKE " << p;
        EXPECT_EQ(query::ilike_matches(t, p), query::LikeMatcher(p, true).matches(t)) << t << " ILIKE " << p;
      }
    }
  }
}

// A capital sigma lower-cases to 'ς' or 'σ' depending on what follows it, so
// a pattern cut out of a text can lower-case differently from the same
// characters inside the text. ILIKE must still accept every text that LIKE
// accepts for the pattern, on every road: the plain matcher, a prepared
// matcher and the GiST index's check.
TEST(LikeMatch, IlikeAcceptsWhatLikeAcceptsAroundSigma) {
  struct Case {
    std::string text, pattern;
    bool like, ilike;
  };
  const std::vector<Case> cases = {
      {"ΚΟΣΜΟΣ", "ΚΟΣ%", true, true},      // Σ before '%'
      {"ΟΔΟΣΑ", "%ΟΔΟΣ%", true, true},
      {"ΟΔΟΣΑ", "ΟΔΟΣ%", true, true},       // Σ at the end of a piece
      {"ΟΔΟΣ ΣΑΣ", "%ΔΟΣ%ΣΑΣ", true, true},
      {"κοσμος", "ΚΟΣ%", false, true},
      {"ΚΟΣΜΟΣ", "κος%", false, true},      // a final form inside a word
      {"ΚΟΣΜΟΣ", "κοσμοσ", false, true},
      {"ΟΔΟΣ", "οδος", false, true},
      {"Σ", "ς", false, true},
      {"ΚΟΣΜΟΣ", "ΚΟΞ%", false, false},
      {"ΟΔΟΣ", "ΟΔΟΣΑ", false, false},
  };
  std::vector<gist::TextDoc> docs;
  for (std::size_t i = 0; i < cases.size(); ++i) docs.emplace_back(i, cases[i].text);
  const gist::GiSTIndex idx = gist::GiSTIndex::build("f", docs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(query::like_matches(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
    EXPECT_EQ(query::ilike_matches(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
    EXPECT_EQ(query::LikeMatcher(c.pattern, true).matches(c.text), c.ilike) << c.pattern;
    EXPECT_EQ(idx.verify({i}, c.pattern, std::nullopt, true), std::vector<std::uint64_t>(c.ilike ? 1 : 0, i))
        << c.text << " ILIKE " << c.pattern << " (index)";
  }

  // Patterns cut from random texts rich in sigmas and other unusual case
  // mappings.
  std::mt19937_64 rng(35);
  for (int i = 0; i < 20000; ++i) {
    const std::string text = test_util::random_text(rng, 0, 12);
    const std::string pattern = test_util::random_pattern(rng, text);
    if (query::like_matches(text, pattern)) {
      ASSERT_TRUE(query::ilike_matches(text, pattern)) << text << " ILIKE " << pattern;
    }
  }
}

}  // namespace
}  // namespace morvane::text_index
