#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "bm25/tokenizer.h"

namespace morvane::bm25 {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenizer, Table) {
  struct Case {
    std::string text;
    Tokens want;
  };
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

TEST(Tokenizer, Positions) {
  using P = std::vector<std::pair<std::string, std::uint32_t>>;
  EXPECT_EQ(tokenizer::tokenize_with_positions("an apple a day keeps"),
            (P{{"apple", 0}, {"day", 1}, {"keeps", 2}}));
  std::size_t n = tokenizer::for_each_token("One two three", [](std::string_view) {});
  EXPECT_EQ(n, 3u);
}

}  // namespace
}  // namespace morvane::bm25
