#include "common/json_splice.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace morvane::json {
namespace {

std::string extract_text(std::string_view text, const std::string& field, TextPiece piece = TextPiece::kWhole) {
  auto v = extract_field_by_search(text, field, piece);
  return v ? json::to_string(*v) : "<none>";
}

TEST(ExtractFields, TopLevelValues) {
  struct Case {
    const char* text;
    const char* field;
    const char* want;
  } cases[] = {
      {R"({"name":"pen","price":2.5})", "name", R"("pen")"},
      {R"({"name":"pen","price":2.5})", "price", "2.5"},
      {R"({"name":"pen","price":2.5})", "missing", "<none>"},
      {R"({"a":{"name":"inner"},"name":"outer"})", "name", R"("outer")"},
      // A nested member after the top-level one is not taken for it.
      {R"({"name":"outer","z":{"name":"inner"}})", "name", R"("outer")"},
      {R"({"z":{"name":"inner"}})", "name", "<none>"},
      // String content spelling the key is not a key.
      {R"({"name":"x","note":"\"name\":1"})", "name", R"("x")"},
      {R"({"note":"\"name\":1"})", "name", "<none>"},
      {R"({"s":"say \"hi\""})", "s", R"("say \"hi\"")"},
      {R"({"a":  [1, {"b":2}] })", "a", R"([1,{"b":2}])"},
      {R"({"a": 7})", "a", "7"},
      // Blanks may stand between a key and its colon.
      {R"({"a" :7})", "a", "7"},
      {R"({"a"
 : "x" , "b" : 1 })", "b", "1"},
      {R"({"a":nullx})", "a", "null"},
      {R"({"a":true,"b":false})", "b", "false"},
      {R"({"a":-})", "a", "<none>"},
      {R"({"a":"b\\"})", "a", R"("b\\")"},
      {R"({"x":"a\\","a":1})", "a", "1"},
      {R"({"arr":["]","{"],"k":3})", "k", "3"},
      {"[1,2]", "a", "<none>"},
      {"", "a", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_text(c.text, c.field), c.want) << c.text << " / " << c.field;
  }
}

// Short numbers and plain strings are read without the full reader; the
// value must be the one the reader gives, down to its kind and sign.
TEST(ExtractFields, ValuesReadAsTheReaderReadsThem) {
  const char* values[] = {"0", "7", "-7", "-0", "123456789012345678", "1234567890123456789",
                          "-9223372036854775808", "18446744073709551615", "0.5", "-0.0", "1.0",
                          "69.125", "0.1", "-3.14159", "123456789.012345", "1234567890.123456",
                          "0.000000000000001", "1e3", "1.5E-2", "\"abc\"", "\"\"", "\"a\\\"b\"",
                          "\"\\u00e9\"", "\"\xc3\xa9\""};
  for (const char* v : values) {
    const std::string text = std::string(R"({"a":)") + v + "}";
    auto got = extract_field_by_search(text, "a");
    ASSERT_TRUE(got) << v;
    const json::Value want = json::parse(v);
    EXPECT_EQ(got->kind(), want.kind()) << v;
    EXPECT_EQ(json::to_string(*got), json::to_string(want)) << v;
    if (want.is_f64()) {
      EXPECT_EQ(std::signbit(got->as_f64_raw()), std::signbit(want.as_f64_raw())) << v;
    }
  }
}

// The kind and bits of a number as the reader gives them.
std::pair<Kind, uint64_t> number_bits(const json::Value& v) {
  switch (v.kind()) {
    case Kind::U64: return {Kind::U64, v.as_u64()};
    case Kind::I64: return {Kind::I64, static_cast<uint64_t>(v.as_i64())};
    default: return {v.kind(), std::bit_cast<uint64_t>(v.as_f64_raw())};
  }
}

// Numbers read out of a record must be the reader's, bit for bit, whichever
// way the value is read: the plain number reader, or the member search.
void expect_read_as_the_reader(const std::string& v) {
  const json::Value want = json::parse(v);
  const auto [kind, bits] = number_bits(want);
  if (auto n = read_plain_number(v)) {
    EXPECT_EQ(n->kind, kind) << v;
    EXPECT_EQ(n->bits, bits) << v;
  }
  auto got = extract_field_by_search(R"({"a":)" + v + "}", "a");
  ASSERT_TRUE(got) << v;
  EXPECT_EQ(number_bits(*got), std::make_pair(kind, bits)) << v;
}

TEST(ExtractFields, NumbersReadBitForBit) {
  const char* numbers[] = {
      "0", "-0", "0.0", "-0.0", "-0e5", "7", "-7", "1.5", "0.1", "0.30000000000000004",
      "57.384729384729385", "3.141592653589793", "98.76543210987654", "12345678901234567.5",
      "0.000001234567890123456789", "123456789012345678", "1234567890123456789", "9007199254740993",
      "-9007199254740993", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
      "-9223372036854775809", "123456789012345678901234567890", "1e3", "1E5", "1e+5", "-1.5e-7",
      "1.5E-2", "1e22", "1e23", "123e-20", "1.7976931348623157e308", "2.2250738585072014e-308",
      "2.2250738585072009e-308", "4.9e-324", "5e-324", "2.4703282292062328e-324", "1e-400", "-1e-400",
      "0.1e1", "100000000000000.5", "999999999999999.9", "9999999999999999.9"};
  for (const char* v : numbers) expect_read_as_the_reader(v);
  // What the reader refuses is refused by the plain reader too.
  for (const char* v : {"01", "-", "1.", ".5", "1e", "1e+", "+1", "1x", "0x10", "1e400", "--1", "1.5.5"})
    EXPECT_FALSE(read_plain_number(v)) << v;
  // Doubles as they are printed: shortest and with 17 digits, in both forms.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    if (i % 3 == 0) d = std::ldexp(static_cast<double>(rng() >> 11), -53) * 100;  // a score in [0, 100)
    char buf[64];
    for (auto fmt : {std::chars_format::general, std::chars_format::scientific, std::chars_format::fixed}) {
      if (fmt == std::chars_format::fixed && std::fabs(d) > 1e30) continue;
      auto r = std::to_chars(buf, buf + sizeof buf, d, fmt);
      if (r.ec == std::errc()) expect_read_as_the_reader(std::string(buf, r.ptr));
      r = std::to_chars(buf, buf + sizeof buf, d, fmt, fmt == std::chars_format::fixed ? 17 : 16);
      if (r.ec == std::errc()) expect_read_as_the_reader(std::string(buf, r.ptr));
    }
  }
}

TEST(ExtractFields, ManyNamesOneScan) {
  std::vector<std::string> names = {"b", "a", "zz", "b"};
  auto got = extract_fields_by_search(R"({"a":1,"b":{"a":9},"c":"x"})", names);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::to_string(got["a"]), "1");
  EXPECT_EQ(json::to_string(got["b"]), R"({"a":9})");
}

TEST(ExtractFields, Pieces) {
  // A head piece is read forwards; a value cut by its end gives nothing.
  EXPECT_EQ(extract_text(R"({"a":1,"b":{"c":)", "a", TextPiece::kHead), "1");
  EXPECT_EQ(extract_text(R"({"a":1,"b":{"c":)", "c", TextPiece::kHead), "<none>");
  // A number that runs into the end of a head piece may be cut short.
  EXPECT_EQ(extract_text(R"({"a":1,"b":123)", "b", TextPiece::kHead), "<none>");
  EXPECT_EQ(extract_text(R"({"a":1,"b":123,)", "b", TextPiece::kHead), "123");
  EXPECT_EQ(extract_text(R"({"a":1,"b":"xy)", "b", TextPiece::kHead), "<none>");
  // A tail piece is read backwards from the record's closing brace.
  EXPECT_EQ(extract_text(R"(,"y":2,"z":3})", "z", TextPiece::kTail), "3");
  EXPECT_EQ(extract_text(R"(e":{"z":1},"y":2})", "y", TextPiece::kTail), "2");
  // The tail starts inside a nested object: its members are not top-level.
  EXPECT_EQ(extract_text(R"({"z":1}})", "z", TextPiece::kTail), "<none>");
  EXPECT_EQ(extract_text(R"("z":1}})", "z", TextPiece::kTail), "<none>");
  // A key whose opening quote lies before the piece cannot be proven.
  EXPECT_EQ(extract_text(R"(z":1})", "z", TextPiece::kTail), "<none>");
}

std::string splice_text(std::string_view text, std::string_view field, std::string_view value) {
  auto s = splice_json_field(text, field, value);
  return s ? *s : "<none>";
}

TEST(SpliceJson, ReplacesOrAppends) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":3})"},
      {R"({"a":1})", R"({"a":1,"b":3})"},
      {"{}", R"({"b":3})"},
      {"{ }", R"({ "b":3})"},
      {"[1,2]", "<none>"},
      {R"({"b":  "x" , "c":1})", R"({"b":  3 , "c":1})"},
      {R"({"b":"unterminated)", "<none>"},
      {R"({"b":[1,2)", "<none>"},
      {R"({"b":@})", "<none>"},
      // The nested member stays; the top-level member is added.
      {R"({"meta":{"b":"x"}})", R"({"meta":{"b":"x"},"b":3})"},
      {R"({"b":1,"meta":{"b":"x"}})", R"({"b":3,"meta":{"b":"x"}})"},
      {R"({"s":"\"b\":1"})", R"({"s":"\"b\":1","b":3})"},
      {"{\n  \"a\": 1\n}\n", "{\n  \"a\": 1\n,\"b\":3}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(splice_text(c.text, "b", "3"), c.want) << c.text;
}

}  // namespace
}  // namespace morvane::json

namespace morvane::json {
namespace {

// Several splices at once equal the same splices one after another.
TEST(SpliceJson, ManyAtOnceMatchesOneByOne) {
  const char* texts[] = {"{}", R"({"a":1})", R"({"b":1,"x":{"a":2}})", R"({"a":"unterminated)", "[1]",
                         " { \"c\" : 1 , \"a\":[1,{\"b\":2}] } ", R"({"b":@,"c":3})", R"({"s":"\"a\":1"})"};
  std::pair<std::string_view, std::string_view> edits[] = {{"a", "10"}, {"b", "\"t\""}, {"c", "null"}};
  for (const char* t : texts) {
    std::string seq = t;
    for (const auto& [f, v] : edits) {
      if (auto s = splice_json_field(seq, f, v)) seq = *s;
    }
    EXPECT_EQ(splice_json_fields(t, edits), seq) << t;
  }
  // Without any of the fields the search can be skipped.
  for (const char* t : {"{}", "{ }", R"({"s":"\"a\":1","m":{"b":2}})", "[1]"}) {
    EXPECT_EQ(splice_json_fields(t, edits, true), splice_json_fields(t, edits)) << t;
  }
}

}  // namespace
}  // namespace morvane::json

#include <random>

namespace morvane::json {
namespace {

// Random objects whose nested members and string contents reuse the
// top-level names, with quotes, backslashes and brackets inside strings.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  json::Value value(int depth) {
    switch (pick(depth > 2 ? 5 : 7)) {
      case 0: return json::Value();
      case 1: return json::Value(pick(2) == 0);
      case 2: return json::Value(static_cast<int64_t>(pick(2000)) - 1000);
      case 3: return json::Value(pick(1000) / 8.0);
      case 4: return json::Value(text());
      case 5: {
        json::Array a;
        for (int i = 0, n = pick(4); i < n; ++i) a.push_back(value(depth + 1));
        return json::Value(std::move(a));
      }
      default: return object(depth + 1);
    }
  }
  json::Value object(int depth) {
    json::Object o;
    for (int i = 0, n = pick(5); i < n; ++i) o.set(name(), value(depth));
    return json::Value(std::move(o));
  }
  std::string name() { return kNames[pick(4)]; }

 private:
  static constexpr const char* kNames[] = {"a", "b", "_key", "name"};
  int pick(int n) { return static_cast<int>(rng_() % n); }
  std::string text() {
    static const char* parts[] = {"x", "\"", "\\", "{", "}", "[", "]", ":", "\"a\":", "\"b\":1,", " "};
    std::string s;
    for (int i = 0, n = pick(6); i < n; ++i) s += parts[pick(11)];
    return s;
  }
  std::mt19937 rng_;
};

TEST(ExtractFields, AgreesWithFullParseOnRandomObjects) {
  Gen gen(12345);
  const std::string names[] = {"a", "b", "_key", "name"};
  for (int round = 0; round < 3000; ++round) {
    json::Value doc = gen.object(0);
    std::string text = json::to_string(doc);
    for (const std::string& name : names) {
      const json::Value* want = doc.get(name);
      auto got = extract_field_by_search(text, name);
      ASSERT_EQ(got.has_value(), want != nullptr) << text << " / " << name;
      if (want) {
        ASSERT_EQ(*got, *want) << text << " / " << name;
      }
      // Pieces never give a wrong value: a match is right or absent.
      for (size_t cut = 0; cut <= text.size(); cut += 1 + text.size() / 7) {
        auto head = extract_field_by_search(std::string_view(text).substr(0, cut), name, TextPiece::kHead);
        if (head) {
          ASSERT_TRUE(want && *head == *want) << text << " head " << cut << " / " << name;
        }
        auto tail = extract_field_by_search(std::string_view(text).substr(cut), name, TextPiece::kTail);
        if (tail) {
          ASSERT_TRUE(want && *tail == *want) << text << " tail " << cut << " / " << name;
        }
      }
      // Splicing replaces exactly the top-level member.
      auto spliced = splice_json_field(text, name, "\"NEW\"");
      ASSERT_TRUE(spliced) << text;
      json::Value expect = doc;
      expect.as_object().set(name, json::Value("NEW"));
      ASSERT_EQ(json::parse(*spliced), expect) << text << " / " << name;
    }
    // Setting members in the writer's form gives the writer's text of the
    // object with them set.
    const std::pair<std::string_view, std::string_view> edits[] = {{"_key", "1"}, {"a", "[2]"}, {"name", "\"n\""}};
    for (size_t from = 0; from < 3; ++from) {
      auto sorted = set_sorted_members(text, std::span(edits).subspan(from));
      ASSERT_TRUE(sorted) << text;
      json::Value expect = doc;
      for (const auto& [k, v] : std::span(edits).subspan(from)) expect.as_object().set(std::string(k), json::parse(v));
      ASSERT_EQ(*sorted, json::to_string(expect)) << text;
    }
  }
}

// Keys written with escapes are found by the names they spell, wherever they
// stand beside the plain spelling (the last of repeated names wins), and a
// key whose bytes equal a name holding a backslash is not that name.
TEST(ExtractFields, KeysWrittenWithEscapes) {
  struct Case {
    const char* text;
    const char* name;
    const char* want;  // the value's text; nullptr: absent
  } cases[] = {
      {R"({"n":1,"\u006e":2})", "n", "2"},
      {R"({"\u006e":1,"n":2})", "n", "2"},
      {R"({"\u006e":1})", "n", "1"},
      {R"({"n\u0061me":1,"n":2})", "n", "2"},
      {R"({"n\u0061me":1,"n":2})", "name", "1"},
      {R"({"na":1,"m\u006e":2})", "mn", "2"},
      {R"({"x":{"\u006e":5},"n":1})", "n", "1"},
      {R"({"n":1,"x":{"\u006e":5}})", "n", "1"},
      {R"({"a\\b":1})", "a\\b", "1"},
      {R"({"a\\b":1})", "a\\\\b", nullptr},
      {R"({"\"q":1,"q":2})", "\"q", "1"},
      {R"({"k":"v\\","\u006b":3})", "k", "3"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    const auto want = c.want ? std::optional<json::Value>(json::parse(c.want)) : std::nullopt;
    EXPECT_EQ(extract_field_by_search(c.text, name), want) << c.text << " / " << name;
    EXPECT_EQ(extract_field_by_search(c.text, name, TextPiece::kHead), want) << c.text << " / " << name;
    const std::string names[] = {name, "zz"};
    std::optional<json::Value> both[2];
    extract_fields_into(c.text, names, both);
    EXPECT_EQ(both[0], want) << c.text << " / " << name;
    // A splice sets the member a decoder reads.
    json::Value expect = json::parse(c.text);
    expect.as_object().set(name, json::Value(7));
    auto one = splice_json_field(c.text, name, "7");
    ASSERT_TRUE(one) << c.text;
    EXPECT_EQ(json::parse(*one), expect) << c.text << " / " << name;
    const std::pair<std::string_view, std::string_view> edits[] = {{name, "7"}, {"zz", "8"}};
    expect.as_object().set("zz", json::Value(8));
    EXPECT_EQ(json::parse(splice_json_fields(c.text, edits)), expect) << c.text << " / " << name;
  }
}

// The search by a key's bytes and the member walk behind it give what
// decoding the record and looking the member up gives, on records built to
// mislead a byte search: keys that are prefixes of others, the key's text in
// string values, nested objects and arrays, repeated and escaped keys,
// blanks, numbers of every form and members too long to be near the end.
TEST(ExtractFields, AgreesWithDecodingOnTrickyRecords) {
  const std::string big(5000, 'x');
  const std::string records[] = {
      R"({"n":1,"na":2,"nam":3,"name":4})",
      R"({"name":4,"nam":3,"na":2,"n":1})",
      R"({"nn":1,"an":2,"n_":3})",
      R"({"a":"n","b":"\"n\":5","c":"n\":6"})",
      R"({"n":1,"b":"\"n\":5"})",
      R"({"b":"\"n\":5","n":1})",
      R"({"n":"n","a":"\"n\""})",
      R"({"n":1,"o":{"n":2}})",
      R"({"o":{"n":2},"n":1})",
      R"({"o":{"n":2}})",
      R"({"n":1,"o":[{"n":2},"]}"]})",
      R"({"n":{"n":{"n":3}},"m":[1,[2,[3]]]})",
      R"({"n":[1,2,{"a":"}"}],"z":"{"})",
      R"({"n":1,"n":2})",
      R"({"n":1,"x":0,"n":{"a":[3]}})",
      R"({"n":1,"\u006e":2})",
      R"({"\u006e":2,"n":1})",
      R"({"n":1,"s":"\\","t":"\\\"n\":9"})",
      R"({"s":"a\\","n":7})",
      R"({"n" : 1 , "na" :2 })",
      R"({ "n"  :  "v" }  )",
      R"({"n":-0,"na":-0.0,"nam":1e300,"name":-1.5E-7})",
      R"({"n":18446744073709551615,"na":-9223372036854775808,"nam":123456789012345678901234})",
      R"({"n":0.1,"na":12345678901234567,"nam":70})",
      R"({"n":true,"na":false,"nam":null})",
      R"({"n":"caf\u00e9 \ud83d\ude00","na":"\"quoted\""})",
      R"({"n":1,"bio":")" + big + R"("})",
      R"({"bio":")" + big + R"(","n":1})",
      R"({"bio":")" + big + R"(\"n\":3","n":1})",
      R"({"n":")" + big + R"("})",
      R"({"a":")" + big + R"(","b":{"n":2}})",
      R"({})",
      R"({"":1,"n":2})",
  };
  const std::string names[] = {"n", "na", "nam", "name", "o", "s", "bio", "", "\"n", "n\\"};
  for (const std::string& text : records) {
    const json::Value doc = json::parse(text);
    for (const std::string& name : names) {
      const json::Value* want = doc.get(name);
      auto got = extract_field_by_search(text, name);
      ASSERT_EQ(got.has_value(), want != nullptr) << text.substr(0, 80) << " / " << name;
      if (want) {
        EXPECT_EQ(got->kind(), want->kind()) << text.substr(0, 80) << " / " << name;
        EXPECT_EQ(json::to_string(*got), json::to_string(*want)) << text.substr(0, 80) << " / " << name;
      }
    }
  }
}

// An appended member's name is written with the writer's escapes, so the
// text still parses to the object with the member set, and a second splice
// of the same name finds that member instead of appending another.
TEST(SpliceJson, AppendedNamesAreEscaped) {
  const std::string names[] = {"q\"k", "\"", "a\\b", "\\", std::string("c\0d", 3), "\x01\x1f", "line\nfeed\t",
                               "\x7f", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac", "\\u0041"};
  for (const char* text : {"{}", R"({"a":1})", R"({"\"":0,"m":{"q\"k":2}})"}) {
    for (const std::string& name : names) {
      json::Value expect = json::parse(text);
      expect.as_object().set(name, json::Value(7));
      auto one = splice_json_field(text, name, "7");
      ASSERT_TRUE(one) << text;
      EXPECT_EQ(json::parse(*one), expect) << text << " / " << name;
      const std::pair<std::string_view, std::string_view> edits[] = {{"zz", "8"}, {name, "7"}};
      for (bool absent : {false, true}) {
        if (absent && expect.as_object().size() == json::parse(text).as_object().size()) continue;
        json::Value both = expect;
        both.as_object().set("zz", json::Value(8));
        EXPECT_EQ(json::parse(splice_json_fields(text, edits, absent)), both) << text << " / " << name;
      }
      auto again = splice_json_field(*one, name, "9");
      ASSERT_TRUE(again) << *one;
      expect.as_object().set(name, json::Value(9));
      EXPECT_EQ(json::parse(*again), expect) << *one;
      EXPECT_EQ(again->size(), one->size()) << *again;
    }
  }
}

TEST(SpliceJson, WriterMembersWalk) {
  struct Case {
    const char* text;
    const char* members;  // key=value| per member; none: refused
  } cases[] = {
      {"{}", ""},
      {R"({"a":1,"b":{"a":[1,"]"]},"c":"x\"y\\","d":null})", R"(a=1|b={"a":[1,"]"]}|c="x\"y\\"|d=null|)"},
      {R"({"q\"k":true})", R"(q\"k=true|)"},
      {R"({ "a":1})", nullptr},
      {R"({"a":1,})", nullptr},
      {R"({"a":1 })", nullptr},
      {R"([1])", nullptr},
      {R"({"a":"open})", nullptr},
  };
  for (const auto& c : cases) {
    std::string got;
    const bool ok = walk_writer_members(c.text, [&](std::string_view k, std::string_view v) {
      got.append(k).append("=").append(v).append("|");
      return true;
    });
    EXPECT_EQ(ok, c.members != nullptr) << c.text;
    if (c.members) {
      EXPECT_EQ(got, c.members) << c.text;
    }
  }
}

TEST(SpliceJson, SortedMembersKeepTheWritersForm) {
  using Edits = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    const char* text;
    Edits edits;
    const char* out;  // none: refused
  } cases[] = {
      {"{}", {{"_id", "1"}}, R"({"_id":1})"},
      {R"({"b":1})", {{"a", "0"}, {"c", "2"}}, R"({"a":0,"b":1,"c":2})"},
      {R"({"a":1,"b":{"a":5}})", {{"a", "9"}}, R"({"a":9,"b":{"a":5}})"},
      {R"({"_collection":"t","_key":"k","bio":"x,\"y\":1"})", {{"_created_unix", "7"}, {"_updated_unix", "8"}},
       R"({"_collection":"t","_created_unix":7,"_key":"k","_updated_unix":8,"bio":"x,\"y\":1"})"},
      // An escaped key compares by what it spells.
      {R"({"\u005fa":1,"b":2})", {{"_a", "3"}}, R"({"_a":3,"b":2})"},
      {R"({"a":1})", {}, R"({"a":1})"},
      {R"({ "a":1})", {{"b", "2"}}, nullptr},
      {R"([1])", {{"b", "2"}}, nullptr},
      {R"({"a" 1})", {{"b", "2"}}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = set_sorted_members(c.text, c.edits);
    if (!c.out) {
      EXPECT_FALSE(got) << c.text;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.out) << c.text;
    }
  }
}

TEST(LastMemberPlainString, OnlyAClosingPlainStringMemberAnswers) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: no answer (the caller walks the record)
  } cases[] = {
      {R"({"a":1,"_key":"p1"})", "p1"},
      {R"({"_key":"p1"})", "p1"},
      {R"({"_key":""})", ""},
      {R"({"_key":"a:b,c{d}"})", "a:b,c{d}"},
      // The last of repeated keys is the one a decoder keeps.
      {R"({"_key":"old","x":1,"_key":"new"})", "new"},
      // Not the last member, not a string, or not plain.
      {R"({"_key":"p1","a":1})", nullptr},
      {R"({"_key":5})", nullptr},
      {R"({"_key":"p\"1"})", nullptr},
      {R"({"_key":"p\\"})", nullptr},
      {"{\"_key\":\"caf\xc3\xa9\"}", nullptr},
      {R"({"_key" : "p1"})", nullptr},
      {R"({"_key":"p1" })", nullptr},
      {R"({"_key":"p1"} )", nullptr},
      // Spellings that only end like the member.
      {R"({"a":{"_key":"p1"}})", nullptr},
      {R"({"a":["_key","p1"]})", nullptr},
      {R"({"a":"x\",\"_key\":\"p1"})", nullptr},
      {R"({"my_key":"p1"})", nullptr},
      {R"({"\u005fkey":"p1"})", nullptr},
      {R"(["_key","p1"])", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = last_member_plain_string(c.text, "_key");
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    // Whatever it answers, decoding the text answers the same.
    EXPECT_EQ(json::Value(std::string(*got)), *json::parse(c.text).get("_key")) << c.text;
  }
}

TEST(LastMemberPlainString, AgreesWithFullParseOnRandomObjects) {
  Gen gen(777);
  for (int round = 0; round < 3000; ++round) {
    const json::Value doc = gen.object(0);
    const std::string text = json::to_string(doc);
    for (const char* name : {"a", "b", "_key", "name"}) {
      const auto got = last_member_plain_string(text, name);
      if (got) {
        ASSERT_NE(doc.get(name), nullptr) << text;
        ASSERT_EQ(json::Value(std::string(*got)), *doc.get(name)) << text << " / " << name;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::json
