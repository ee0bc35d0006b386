#include "query/select/row_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json.h"
#include "core/read_view.h"
#include "engine/database.h"

namespace morvane::query {
namespace {

// What decoding a text and rendering its value gives; none when the reader
// refuses the text.
std::optional<std::string> rendered(std::string_view text) {
  try {
    return json::to_string(json::parse(text));
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

// The rendering of `text`'s value by the check and the writer the rows use
// (the text itself when it is in that form already, the reader's rendering
// when the writer declines); a text that does not read as JSON is kept.
std::string canonical_record_text(std::string_view text) {
  if (is_canonical_text(text)) return std::string(text);
  std::string out;
  if (append_canonical_text(text, out)) return out;
  return rendered(text).value_or(std::string(text));
}

// One stored record's row text through a writer of its own; none when the
// writer leaves the record to be decoded whole.
std::optional<std::string> record_row_text(const core::ReadView& db, std::string_view record) {
  std::string out;
  bool ascii;
  if (!RecordRowWriter(db).append(record, out, ascii)) return std::nullopt;
  return out;
}

// Texts in and out of the rendered form: the check must say "canonical"
// exactly when the text is its own rendering, and both the stored form and
// the row must be that rendering.
TEST(RowText, CanonicalCheckAgreesWithTheWriter) {
  const std::vector<std::string> texts = {
      // already rendered
      R"({})",
      R"({"a":1,"b":[1,2,{"c":null,"d":true}],"e":{"f":false}})",
      R"({"a":1.0,"b":-0.0,"c":100000.0,"d":1.5e-7,"e":0.1,"f":1e23,"g":-9223372036854775808})",
      R"({"a":12345678901234567890,"b":123456789012345678,"c":-5})",
      "{\"s\":\"caf\xc3\xa9 \\n\\t\\\"q\\\" \\\\ \\u0001 \\u001f \xe6\x97\xa5\"}",
      "{\"e\":4,\"k\xc3\xa9\":1,\"\xc3\xa9\":3}",
      // not rendered
      R"({"b":1,"a":2})",
      R"({"a": 1})",
      R"( {"a":1})",
      R"({"a":1} )",
      R"({"a":[1, 2]})",
      R"({"a":1e5})",
      R"({"a":1E5})",
      R"({"a":-0})",
      R"({"a":1.50})",
      R"({"a":0.1e1})",
      R"({"a":00})",
      R"({"a":1.5E-7})",
      R"({"a":"\/"})",
      R"({"s":"caf\u00e9"})",
      R"({"a":"\u001F"})",
      R"({"a":"\u000a"})",
      R"({"a":"\b\f\r"})",
      R"({"dup":1,"dup":2})",
      R"({"a":{"z":1,"y":2}})",
      "{\"a\":\"\xff\"}",  // not UTF-8
      R"({"a":1,})",
      R"({"a":tru})",
      R"({"a":1)",
      R"({"a":1}{})",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto want = rendered(text);
    EXPECT_EQ(is_canonical_text(text), want && *want == text);
    EXPECT_EQ(canonical_record_text(text), want.value_or(text));
    auto db = engine::create_database();
    EXPECT_EQ(record_row_text(*db, text).value_or(want.value_or("none")), want.value_or("none"));
  }
}

// Records as put() leaves them (the caller's members in the caller's order,
// then the stamped fields), with values of every spelling, against what
// decoding and rendering gives: each alone, and all through one writer that
// carries what each record's key order tells to the next (half the records
// repeat the last one's keys in another order, with other values).
TEST(RowText, RecordsInTheCallersOrderRenderAsTheirValues) {
  const std::vector<std::string> keys = {"name", "email", "age", "a", "ab", "b", "_key", "_id", "_collection",
                                         "_created_unix", "Z", "k\u00e9", R"(k\n)"};
  const std::vector<std::string> values = {
      R"("plain")", R"("")", R"("esc\"aped")", "\"caf\xc3\xa9\"", R"("\u00e9")", "true", "false", "null",
      "0", "-0", "42", "-7", "123456789012345678", "12345678901234567890", "-9223372036854775809", "1.5", "1.50",
      "548.8135039273248", "0.30000000000000004", "1e5", "1E-7", "2.5e+3", "0.0001", "00", "1.", "-",
      "[]", "[1, 2]", "[1,{\"y\":2,\"x\":1}]", "{}", R"({"z":1,"y":{"b":2,"a":[3.0]}})", "{\"a\" : 1}", "tru"};
  std::mt19937 rng(7);
  auto db = engine::create_database();
  RecordRowWriter writer(*db);
  std::vector<std::string> last;
  for (int round = 0; round < 6000; ++round) {
    std::vector<std::string> names;
    if (!last.empty() && rng() % 2 == 0) {
      names = last;
      std::shuffle(names.begin(), names.end(), rng);
    } else {
      const size_t n = 1 + rng() % 8;
      for (size_t i = 0; i < n; ++i) names.push_back(keys[rng() % keys.size()]);
    }
    last = names;
    std::string text = "{";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) text += rng() % 40 == 0 ? ", " : ",";
      text += "\"" + names[i] + "\":" + values[rng() % values.size()];
    }
    text += "}";
    SCOPED_TRACE(text);
    const auto want = rendered(text);
    EXPECT_EQ(record_row_text(*db, text).value_or(want.value_or("none")), want.value_or("none"));
    std::string out = "kept:";
    bool ascii = false;
    if (writer.append(text, out, ascii)) {
      EXPECT_EQ(out, "kept:" + want.value_or("none"));
      if (ascii) {
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](char c) { return (c & 0x80) == 0; }));
      }
    } else {
      EXPECT_EQ(out, "kept:");
    }
  }
}

// Escaped keys sort by their decoded text, and deep nesting is the reader's
// to judge: both take the slower road to the same text.
TEST(RowText, EscapedKeysAndDeepNestingAreLeftToTheReader) {
  const std::string escaped = R"({"a\n":1,"a\t":2})";
  EXPECT_FALSE(is_canonical_text(escaped));
  EXPECT_EQ(canonical_record_text(escaped), *rendered(escaped));
  const std::string deep = "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}";
  EXPECT_FALSE(is_canonical_text(deep));
  EXPECT_EQ(canonical_record_text(deep), *rendered(deep));
}

}  // namespace
}  // namespace morvane::query
