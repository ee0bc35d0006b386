/*
 * Checks the JSON reader, the writers, the outline scan and the typed record layer against exact
 * texts and exact error messages, columns included. The same text can go through three readers:
 * parse builds a sorted Value tree, outline_object reports chosen outermost members, and
 * RawDocument keeps members in text order for typed getters. Tests run the readers side by side
 * and require equal results or equal errors. Small helpers turn a thrown JsonError into a string,
 * so that failures can sit in tables next to successes. Random cases use constant engine seeds and
 * a shared routine that damages valid documents.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <charconv>
#include <string>

#include "common/json.h"
#include "common/json_record.h"

namespace morvane::json {
namespace {

// Returns the message of the JsonError, or a marker that no real message equals, so a text that is
// wrongly accepted shows up as a plain mismatch. Other exception types are not caught and fail the
// test.
std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

// `seed` after 1 to `max_edits` random byte deletions, insertions and
// replacements, drawn from bytes that matter to the reader.
std::string damaged(std::string s, std::mt19937_64& rng, int max_edits) {
  // Besides JSON syntax this holds a control character and bytes that break UTF-8: 0x80 is a
  // continuation byte without a lead, 0xc3 a lead that needs one more byte, 0xff is never valid.
  // The uses below subtract 1 from sizeof to leave out the terminating NUL.
  static const char alphabet[] = "{}[]\",:\\0123456789-+.eEtrufalsn \n\t\x01\x80\xc3\xff";
  // max_edits must be above zero, as it is the divisor; 3 gives 1, 2 or 3 rounds.
  for (int k = 1 + static_cast<int>(rng() % static_cast<uint64_t>(max_edits)); k > 0; --k) {
    // The + 1 lets an insertion land at the end and keeps the divisor nonzero once the string is
    // empty. Erase and replace do nothing at that end position, so a round may leave the text as
    // it was.
    size_t at = rng() % (s.size() + 1);
    switch (rng() % 3) {
      case 0: if (at < s.size()) s.erase(at, 1); break;
      case 1: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      case 2: if (at < s.size()) s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
    }
  }
  return s;
}

TEST(JsonWrite, EscapeTable) {
  struct Case {
    // A std::string rather than a char pointer, because one case starts with a NUL byte and has to
    // carry its explicit length of 4.
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x0b\x1f", 4), "\"\\u0000\\u0001\\u000b\\u001f\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // The escapes read back to the original text.
    EXPECT_EQ(parse(out).as_string(), c.in);
  }
  EXPECT_EQ(parse("\"\\/\\u00e9\\ud83d\\ude00\\u0041\"").as_string(), "/\xc3\xa9\xf0\x9f\x98\x80" "A");
  // Every length and position of one special byte among plain ones (the
  // scanners work in 8-byte steps with a padded tail).
  for (size_t n = 1; n <= 20; ++n) {
    for (size_t i = 0; i < n; ++i) {
      for (char special : {'"', '\\', '\n', '\x01', '\x7f'}) {
        std::string in(n, 'a');
        in[i] = special;
        std::string out;
        write_string(out, in);
        // Builds the expected text by hand: n = 3, i = 1 and a quote give the input a"a, and the
        // output is an opening quote, a, the escaped quote, a, and a closing quote.
        std::string want = "\"" + std::string(i, 'a');
        want += special == '"' ? "\\\"" : special == '\\' ? "\\\\" : special == '\n' ? "\\n"
              : special == '\x01' ? "\\u0001" : "\x7f";
        want += std::string(n - i - 1, 'a') + "\"";
        ASSERT_EQ(out, want);
        ASSERT_EQ(parse(out).as_string(), in);
      }
    }
  }
}

TEST(JsonRead, NumberKinds) {
  // The largest value of the unsigned kind. Integers that are not negative read as u64 and
  // negative ones as i64, so the two kinds together span -2^63 to 2^64 - 1.
  Value v = parse("18446744073709551615");
  ASSERT_TRUE(v.is_u64());
  EXPECT_EQ(v.as_u64(), std::numeric_limits<uint64_t>::max());
  v = parse("-9223372036854775808");
  ASSERT_TRUE(v.is_i64());
  EXPECT_EQ(v.as_i64(), std::numeric_limits<int64_t>::min());
  // An integer has no minus zero: "-0" is the integer 0; "-0.0" keeps its sign.
  v = parse("-0");
  ASSERT_TRUE(v.is_u64());
  EXPECT_EQ(v.as_u64(), 0u);
  EXPECT_EQ(to_string(v), "0");
  v = parse("-0.0");
  ASSERT_TRUE(v.is_f64());
  EXPECT_TRUE(std::signbit(v.as_f64_raw()));
  EXPECT_EQ(to_string(v), "-0.0");
  v = parse("0");
  ASSERT_TRUE(v.is_u64());
  v = parse("-1");
  ASSERT_TRUE(v.is_i64());
  v = parse("1.0");
  ASSERT_TRUE(v.is_f64());
  // Equality takes the kind into account, and the writer keeps ".0" on whole floats, so a float
  // does not turn into an integer when written and read again.
  EXPECT_NE(parse("1"), parse("1.0"));
  EXPECT_EQ(to_string(parse("1")), "1");
  EXPECT_EQ(to_string(parse("1.0")), "1.0");
  // Beyond the integer kinds: floats.
  v = parse("18446744073709551616");
  // 2^64 is one past the u64 range, so the text falls back to a float; as a power of two it is
  // exact. The negative case below rounds to -2^63, since doubles there are more than 1 apart.
  ASSERT_TRUE(v.is_f64());
  EXPECT_EQ(v.as_f64_raw(), 18446744073709551616.0);
  v = parse("-9223372036854775809");
  ASSERT_TRUE(v.is_f64());
  EXPECT_EQ(v.as_f64_raw(), -9223372036854775808.0);
  v = parse("1E2");
  ASSERT_TRUE(v.is_f64());
  EXPECT_EQ(v.as_f64_raw(), 100.0);
  EXPECT_EQ(parse("0.1").as_f64_raw(), 0.1);
  // Just under the smallest normal double, 2.2250738585072014e-308, so the result has to come out
  // as a subnormal.
  EXPECT_EQ(parse("2.2250738585072011e-308").as_f64_raw(), 2.2250738585072011e-308);
  // A value too small for a double becomes zero and keeps its sign, while one too large is an
  // error, as 1e400 shows in ErrorPositions.
  EXPECT_EQ(parse("1e-400").as_f64_raw(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-1e-400").as_f64_raw()));
  EXPECT_EQ(parse("0.000000000000000000000000000001e-390").as_f64_raw(), 0.0);
  // Zero digits stay zero whatever the exponent, so a huge exponent alone must not raise the
  // out-of-range error.
  EXPECT_EQ(parse("0.0e99999999999999").as_f64_raw(), 0.0);
  EXPECT_TRUE(std::signbit(parse("-5e-99999999999999").as_f64_raw()));
  EXPECT_EQ(parse("1e-2147483648").as_f64_raw(), 0.0);
  // The 40 zeros make the digits worth 1e-41, so the combined exponent is -2147483647 - 41, below
  // what a 32-bit int holds. It must still end as zero and not wrap round to a large number.
  EXPECT_EQ(parse("0." + std::string(40, '0') + "1e-2147483647").as_f64_raw(), 0.0);
  // Here the zeros and the exponent nearly cancel: 1e-41 times 1e60 is 1e19.
  EXPECT_EQ(parse("0." + std::string(40, '0') + "1e60").as_f64_raw(), 1e19);
  // These 40 digits lie a hair above the largest double and are nearest to it, so they must round
  // down to it instead of being refused as out of range.
  EXPECT_EQ(parse("1797693134862315708145274237317043567981e269").as_f64_raw(),
            std::numeric_limits<double>::max());
}

// Pins the points where the notation changes: 0.00001 stays plain but 0.000001 becomes 1e-6, and
// 1e15 is written out with ".0" but 1e16 keeps an exponent. NaN and the infinities become null
// because JSON has no number for them.
TEST(JsonWrite, FloatForms) {
  struct Case {
    double d;
    const char* out;
  } cases[] = {
      {1.0, "1.0"},
      {-7.0, "-7.0"},
      {999999999999999.0, "999999999999999.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.34, "12.34"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {-2.5e-7, "-2.5e-7"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1.234e33, "1.234e33"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {-1e100, "-1e100"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.d);
    EXPECT_EQ(out, c.out) << c.d;
    // The values written as null cannot come back as numbers, so just the finite ones make the
    // round trip.
    if (std::isfinite(c.d)) {
      double back = parse(out).number();
      // Compares bits, since == would accept 0.0 in place of -0.0.
      EXPECT_EQ(std::memcmp(&back, &c.d, sizeof back), 0) << out;
    }
  }
  struct Case32 {
    // Floats need fewer digits than the same value widened to double. Near 123456792 floats are 8
    // apart, so 123456790 still identifies it and is the shorter text; 0.1f must print as 0.1 and
    // not with the digits of its double value.
    float f;
    const char* out;
  } cases32[] = {
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {-0.0f, "-0.0"},
      {16777216.0f, "16777216.0"},
      {16777215.0f, "16777215.0"},
      {123456792.0f, "123456790.0"},
      {-3.0f, "-3.0"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {0.3f, "0.3"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases32) {
    std::string out;
    write_f32(out, c.f);
    EXPECT_EQ(out, c.out) << c.f;
  }
}

TEST(JsonRead, ErrorPositions) {
  struct Case {
    std::string in;
    // An exponent is refused at the digit that takes it past the 32-bit range. In
    // [-1.5e99999999999999] the nines start at column 7; nine of them still fit and the tenth does
    // not, hence column 16. An exponent that fits but makes the number too large is reported at
    // its last digit, as in 1e400.
    const char* err;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e99999999999999]", "number out of range at line 1 column 16"},
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"1E+2147483648", "number out of range at line 1 column 13"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"\"\\n\xff\"", "invalid unicode code point at line 1 column 5"},
      {"{\"a\":1}\n\n  }", "trailing characters at line 3 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.err) << c.in;
}

// 127 open containers are accepted and the 128th is refused, for lists and objects alike.
TEST(JsonRead, DepthLimit) {
  for (const char* pair : {"[]", "{}"}) {
    // Wraps the number 1 in n containers of the chosen shape; n = 2 with "{}" gives {"k":{"k":1}}.
    auto nested = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += pair[0] == '[' ? "[" : "{\"k\":";
      s += pair[0] == '[' ? "1" : "1";
      for (int i = 0; i < n; ++i) s += pair[1];
      return s;
    };
    std::string ok = nested(127);
    EXPECT_EQ(to_string(parse(ok)), ok);
    std::string err = parse_error(nested(128));
    // rfind with position 0 tests for a prefix. The column is left out because it depends on the
    // shape: the 128th opening is byte 128 for lists but byte 636 for objects, whose levels take 5
    // bytes each.
    EXPECT_EQ(err.rfind("recursion limit exceeded at line 1 column ", 0), 0u) << err;
  }
  // The brackets are never closed, so this also shows that the limit is reported before the end of
  // the input is.
  EXPECT_EQ(parse_error(std::string(128, '[')), "recursion limit exceeded at line 1 column 128");
  // Far deeper input fails the same way, without exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1000000, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRead, ObjectsSortedLastDuplicateWins) {
  Value v = parse(" {\"b\":1,\"a\":{\"z\":[],\"y\":{}},\"b\":3,\"\xc3\xa9\":0,\"B\":null}\t\r\n");
  // Keys sort by unsigned byte value: B, a, b, then the key starting with 0xc3. A signed
  // comparison would put that last key first.
  EXPECT_EQ(to_string(v), "{\"B\":null,\"a\":{\"y\":{},\"z\":[]},\"b\":3,\"\xc3\xa9\":0}");
  EXPECT_EQ(v.get("b")->as_u64(), 3u);
  EXPECT_EQ(v.get("missing"), nullptr);
  // Larger objects: every key once, the last of each duplicate kept.
  std::string big = "{", want = "{";
  // i runs from 29 down to 0 over keys k10 to k29, so k10 to k19 come up twice. k15 is first given
  // 25 and later 5; the later value stays, and for every key that is the key's number minus 10.
  for (int i = 29; i >= 0; --i) big += "\"k" + std::to_string(i % 20 + 10) + "\":" + std::to_string(i) + ",";
  // Overwrites the trailing comma with the closing brace.
  big.back() = '}';
  for (int i = 10; i < 30; ++i) want += "\"k" + std::to_string(i) + "\":" + std::to_string(i - 10) + ",";
  want.back() = '}';
  EXPECT_EQ(to_string(parse(big)), want);
  std::string doc = "[null,true,false,\"s\",-5,7,2.5,[[]],{\"k\":[1,{\"x\":\"\\u0000\"}]}]";
  EXPECT_EQ(to_string(parse(doc)), doc);
}

TEST(JsonValue, ObjectEditing) {
  Object o;
  o.set("m", 1);
  o.set("a", 2);
  o["z"] = "x";
  o.set("m", 3);
  EXPECT_EQ(to_string(Value(o)), "{\"a\":2,\"m\":3,\"z\":\"x\"}");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_EQ(o.find("m")->as_u64(), 3u);
  o.push_unsorted("b", 1);
  o.push_unsorted("b", 2);
  // push_unsorted added b twice, outside the sorted order. This call restores the order and keeps
  // the later entry, so b ends as 2.
  o.sort_unique();
  EXPECT_EQ(to_string(Value(o)), "{\"b\":2,\"m\":3,\"z\":\"x\"}");
  uint64_t u = 0;
  int64_t i = 0;
  EXPECT_TRUE(Value(-3).get_i64(i));
  // The get functions return false when the value does not fit the type asked for, instead of
  // throwing. In the next check 2^63 is one more than the largest int64_t.
  EXPECT_FALSE(Value(-3).get_u64(u));
  EXPECT_FALSE(Value(uint64_t{1} << 63).get_i64(i));
  EXPECT_EQ(Value(7).number(), 7.0);
}

TEST(JsonRead, Files) {
  std::string path = ::testing::TempDir() + "/json_test_file.json";
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("{\"a\": [1, 2]}\n", f);
  std::fclose(f);
  EXPECT_EQ(to_string(parse_file(path)), "{\"a\":[1,2]}");
  // Deleting the file lets the same path serve for the missing-file case below, where the error
  // must be an IoError and not a JsonError.
  std::remove(path.c_str());
  try {
    parse_file(path);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  // The array has no terminating NUL, so the reader must stop at the given length.
  const uint8_t bytes[] = {'[', '1', ']'};
  EXPECT_EQ(to_string(parse_bytes(bytes)), "[1]");
}

// outline_object must accept and refuse exactly what parse does, with the
// same error text, and report the outermost members as the tree holds them.
void expect_outline_agrees(const std::string& text) {
  const std::string_view names[] = {"a", "b", "_c", "\xc3\xa9", "missing"};
  OutlineMember members[std::size(names)];
  // The caller fills in the names before the call; outline_object then sets the count, kind and
  // string of each entry.
  for (size_t i = 0; i < std::size(names); ++i) members[i].name = names[i];
  std::optional<Value> tree;
  std::string parse_err, outline_err;
  try {
    tree = parse(text);
  } catch (const JsonError& e) {
    parse_err = e.what();
  }
  Outline out;
  try {
    out = outline_object(text, members);
  } catch (const JsonError& e) {
    outline_err = e.what();
  }
  // An ASSERT in a helper leaves only the helper, so a caller's loop goes on with its next text
  // after a failure. This is also why the helper returns void.
  ASSERT_EQ(outline_err, parse_err) << text;
  if (!tree) return;
  ASSERT_EQ(out.object, tree->is_object()) << text;
  if (!tree->is_object()) return;
  bool nested = false;
  // Looks one level down and at the tree's final values: an object inside an array does not count,
  // as in {"_c":[{"a":1}]}.
  for (const auto& [k, v] : tree->as_object()) nested |= v.is_object();
  ASSERT_EQ(out.nested_object, nested) << text;
  for (const OutlineMember& m : members) {
    const Value* v = tree->get(m.name);
    ASSERT_EQ(m.count > 0, v != nullptr) << text << " " << m.name;
    if (!v) continue;
    ASSERT_EQ(m.kind, v->kind()) << text << " " << m.name;
    // The string must be empty when the last value is not a string, so {"a":"s","a":2} must not
    // leave the earlier s behind.
    ASSERT_EQ(m.string, v->is_string() ? v->as_string() : "") << text << " " << m.name;
  }
}

TEST(JsonOutline, AgreesWithParse) {
  const std::string fixed[] = {
      "", "  ", "[]", "1", "\"a\"", "null", "{}", " {\"a\":1} ", "{\"a\":1", "{\"a\":1}x", "{\"a\":01}",
      "{\"a\":\"x\",\"a\":{\"y\":1}}", "{\"b\":{\"a\":\"inner\"},\"a\":\"outer\"}", "{\"_c\":[{\"a\":1}]}",
      "{\"\\u00e9\":\"\\ud83d\\ude00\",\"_c\":\"x\\ny\"}", "{\"a\":\"\\ud800\"}", "{\"a\":1e400}",
      "[{\"a\":1}]", "{\"a\":\"s\",\"a\":2}", "{\"a\":2,\"a\":\"s\"}",
  };
  for (const std::string& t : fixed) expect_outline_agrees(t);
  std::string deep;
  // Goes past the depth limit of 127 without closing anything, so both readers have to give up
  // with the same message and column.
  for (int i = 0; i < 130; ++i) deep += "{\"a\":";
  expect_outline_agrees(deep);
  // Duplicates are counted; the last value is the one reported.
  OutlineMember m[1];
  m[0].name = "a";
  outline_object("{\"a\":\"x\",\"b\":{\"a\":0},\"a\":\"y\"}", m);
  // Two and not three, because the a inside b is not an outermost member.
  EXPECT_EQ(m[0].count, 2u);
  EXPECT_EQ(m[0].string, "y");

  const std::string seeds[] = {
      "{\"a\":[1,-2,3.5e-7,{\"b\":\"x\"}],\"_c\":\"items\",\"b\":{\"a\":{}},\"\xc3\xa9\":true}",
      "{\"b\":\"x\\n\\u00e9\\ud83d\\ude00\",\"a\":null,\"_c\":[\"s\"],\"d\":-0}",
  };
  std::mt19937_64 rng(7);
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 3000; ++i) {
      std::string s = damaged(seed, rng, 3);
      expect_outline_agrees(s);
    }
  }
}

}  // namespace
}  // namespace morvane::json

namespace morvane::json {
namespace {

struct Remove {
  std::string slug;
  std::optional<uint64_t> id;
  bool flag = false;
};

// The order matters twice: the index of an entry is the case number in read_remove, and it is the
// position of the field when the record is written as an array.
constexpr Field kRemoveFields[] = {{"slug"}, {"id", Need::Optional}, {"flag", Need::Defaulted}};

Remove read_remove(std::string_view text) {
  // The document lives only as long as this function. The fields are stored in Remove as its own
  // string and plain values, so the result can be returned.
  RawDocument doc = RawDocument::parse(text);
  Remove r;
  // read_struct matches the members and calls back with the index of the field. The name passed
  // here appears word for word in error texts, as in "expected struct Remove".
  read_struct(doc.root(), "struct Remove", kRemoveFields, [&](size_t i, const RawValue& f) {
    switch (i) {
      case 0: r.slug = f.to_string(); break;
      case 1: r.id = f.to_optional_u64(); break;
      case 2: r.flag = f.to_bool(); break;
    }
  });
  return r;
}

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const JsonError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(JsonRecord, StructFields) {
  Remove r = read_remove(" {\"id\":18446744073709551615,\"x\":[1,{}],\"slug\":\"a\"} ");
  EXPECT_EQ(r.slug, "a");
  EXPECT_EQ(r.id, std::numeric_limits<uint64_t>::max());
  r = read_remove("{\"slug\":\"b\",\"id\":null}");
  EXPECT_EQ(r.id, std::nullopt);
  // An array fills the fields by position and may leave out the defaulted flag, while ["a"],
  // without id, is refused below. The number is 2^53 + 1, which a double cannot hold, so it shows
  // that integers are not read by way of a float.
  r = read_remove("[\"c\",9007199254740993]");
  EXPECT_EQ(r.slug, "c");
  EXPECT_EQ(r.id, 9007199254740993u);
  EXPECT_FALSE(r.flag);
  r = read_remove("[\"c\",null,true]");
  EXPECT_TRUE(r.flag);

  struct Case {
    // A repeated key is reported at the key, before its value is looked at, so a second slug of 5
    // is a duplicate and not a type error. A type error points at the last byte of a scalar but at
    // the byte before the bracket of a list or map: the [1] opening at column 18 gives column 17.
    const char* in;
    const char* err;
  } cases[] = {
      {"{\"id\":5}", "missing field `slug` at line 1 column 8"},
      {"{\"slug\":\"a\",\"slug\":\"b\"}", "duplicate field `slug` at line 1 column 18"},
      {"{\"slug\":\"a\",\"slug\":5}", "duplicate field `slug` at line 1 column 18"},
      {"{\"slug\":5}", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {"\"x\"", "invalid type: string \"x\", expected struct Remove at line 1 column 3"},
      {"null", "invalid type: null, expected struct Remove at line 1 column 4"},
      {"[\"a\"]", "invalid length 1, expected struct Remove with 3 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct Remove with 3 elements at line 1 column 2"},
      {"[\"a\",1,true,2]", "trailing characters at line 1 column 13"},
      {"{\"slug\":\"a\",\"id\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {"{\"slug\":\"a\",\"id\":1.5}", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {"{\"slug\":\"a\",\"id\":1e300}", "invalid type: floating point `1e300`, expected u64 at line 1 column 22"},
      {"{\"slug\":\"a\",\"id\":-0.0}", "invalid type: floating point `-0.0`, expected u64 at line 1 column 21"},
      {"{\"slug\":\"a\",\"id\":[1]}", "invalid type: sequence, expected u64 at line 1 column 17"},
      {"{\"slug\":\"a\",\"id\":{}}", "invalid type: map, expected u64 at line 1 column 17"},
      {"{\"slug\":\"a\",\"flag\":\"no\"}", "invalid type: string \"no\", expected a boolean at line 1 column 23"},
      {"{\"slug\":\"a\",\n\"flag\":1}", "invalid type: integer `1`, expected a boolean at line 2 column 8"},
      {"{\"slug\":\"a\",}", "trailing comma at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read_remove(c.in); }), c.err) << c.in;
}

TEST(JsonRecord, TypedGetters) {
  RawDocument doc = RawDocument::parse(
      "[4294967295,4294967296,-9223372036854775808,9223372036854775808,1,2.5,\"a\\\"\\n\\u0001\",true]");
  const RawValue& a = doc.root();
  EXPECT_EQ(a[0].to_u32(), 4294967295u);
  // A number of the right kind that is too large is an "invalid value"; a value of the wrong kind
  // is an "invalid type".
  EXPECT_EQ(error_of([&] { a[1].to_u32(); }),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 22");
  EXPECT_EQ(a[2].to_i64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(error_of([&] { a[3].to_i64(); }),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 63");
  EXPECT_EQ(a[4].to_f64(), 1.0);
  EXPECT_EQ(a[4].to_usize(), 1u);
  // Both bounds are inclusive, since 1 passes with an upper limit of 1. The last argument is the
  // type name shown in the error.
  EXPECT_EQ(a[4].to_int(-1, 1, "i8"), 1);
  EXPECT_EQ(error_of([&] { a[2].to_int(-128, 127, "i8"); }),
            "invalid value: integer `-9223372036854775808`, expected i8 at line 1 column 43");
  EXPECT_EQ(error_of([&] { a[0].to_uint(65535, "u16"); }),
            "invalid value: integer `4294967295`, expected u16 at line 1 column 11");
  EXPECT_EQ(a[5].to_f32(), 2.5f);
  EXPECT_EQ(a[5].number_text(), "2.5");
  EXPECT_EQ(error_of([&] { a[6].to_u64(); }),
            "invalid type: string \"a\\\"\\n\\u{1}\", expected u64 at line 1 column 83");
  EXPECT_EQ(error_of([&] { a[7].to_f64(); }), "invalid type: boolean `true`, expected f64 at line 1 column 88");
  EXPECT_EQ(error_of([&] { a[7].to_unit(); }), "invalid type: boolean `true`, expected unit at line 1 column 88");
  EXPECT_EQ(error_of([&] { a.expect_object(); }), "invalid type: sequence, expected a map at line 1 column 0");

  RawDocument pairs = RawDocument::parse("[[1],[1,2,3],[1,2]]");
  EXPECT_EQ(error_of([&] { pairs.root()[0].expect_tuple(2); }),
            "invalid length 1, expected a tuple of size 2 at line 1 column 4");
  // A tuple that is too long is reported at its first extra element, the 3 at column 11, while one
  // that is too short is reported at its closing bracket.
  EXPECT_EQ(error_of([&] { pairs.root()[1].expect_tuple(2); }), "trailing characters at line 1 column 11");
  // The check returns the same value by reference, so it can be followed directly by element
  // access.
  EXPECT_EQ(&pairs.root()[2].expect_tuple(2), &pairs.root()[2]);
}

TEST(JsonRecord, Variants) {
  // Static, so that the lambda can use it without a capture. The position of a name is the index
  // that the switch below handles.
  static constexpr std::string_view kNames[] = {"Null", "Bool", "Number", "Str"};
  // Gives the variant index, a colon and the payload as text. A variant is either a bare string,
  // which has no payload, or an object with exactly one member.
  auto read = [](std::string_view text) {
    RawDocument doc = RawDocument::parse(text);
    VariantRef v = read_variant(doc.root(), kNames);
    std::string out = std::to_string(v.index) + ":";
    switch (v.index) {
      case 0: v.unit(); break;
      case 1: out += v.payload().to_bool() ? "true" : "false"; break;
      // Going through write_f64 makes the sign of zero visible: -0 is the integer 0 and prints
      // 0.0, while -0.0 stays negative.
      case 2: write_f64(out, v.payload().to_f64()); break;
      case 3: out += v.payload().str(); break;
    }
    return out;
  };
  EXPECT_EQ(read("\"Null\""), "0:");
  EXPECT_EQ(read(" { \"Null\" : null } "), "0:");
  EXPECT_EQ(read("{\"Bool\":false}"), "1:false");
  EXPECT_EQ(read("{\"Number\":-0}"), "2:0.0");
  EXPECT_EQ(read("{\"Number\":-0.0}"), "2:-0.0");
  EXPECT_EQ(read("{\"Number\":2}"), "2:2.0");
  EXPECT_EQ(read("{\"Str\":\"x\"}"), "3:x");
  struct Case {
    // A second member is refused at the byte before its comma: column 10 for
    // {"Str":"x","Bool":true}, and column 11 when a space precedes the comma.
    const char* in;
    const char* err;
  } cases[] = {
      {"\"Number\"", "invalid type: unit variant, expected newtype variant"},
      {"\"Nul\"", "unknown variant `Nul`, expected one of `Null`, `Bool`, `Number`, `Str` at line 1 column 5"},
      {"{\"null\":null}", "unknown variant `null`, expected one of `Null`, `Bool`, `Number`, `Str` at line 1 column 7"},
      {"{\"Null\":1}", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{\"Number\":\"1\"}", "invalid type: string \"1\", expected f64 at line 1 column 13"},
      {"{\"Number\":null}", "invalid type: null, expected f64 at line 1 column 14"},
      {"{\"Str\":\"x\",\"Bool\":true}", "expected value at line 1 column 10"},
      {"{\"Str\":\"x\" ,\"Bool\":true}", "expected value at line 1 column 11"},
      {"{}", "expected value at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
      {"[\"Null\"]", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { read(c.in); }), c.err) << c.in;

  // Inside a document the unit-variant error carries a position.
  RawDocument doc = RawDocument::parse("[\"Str\"]");
  EXPECT_EQ(error_of([&] { read_variant(doc.root()[0], kNames).payload(); }),
            "invalid type: unit variant, expected newtype variant at line 1 column 6");
  static constexpr std::string_view kTwo[] = {"a", "b"};
  // The wording follows the number of names: one stands alone, two are joined by "or", and longer
  // lists begin with "one of".
  EXPECT_EQ(unknown_variant_message("x", kTwo), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(unknown_variant_message("x", std::span(kTwo).first(1)), "unknown variant `x`, expected `a`");
}

TEST(JsonRecord, DocumentRules) {
  RawDocument doc = RawDocument::parse("{\"b\":1,\"a\":[18446744073709551615,-0,1.0],\"b\":2}");
  const RawValue& r = doc.root();
  // Unlike the tree, a raw document keeps repeated members in text order. find returns the first
  // b, which is 1, whereas to_value sorts the keys and keeps the last, which is 2.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r.key(0), "b");
  EXPECT_EQ(r.key(2), "b");
  EXPECT_EQ(r.find("b")->number_text(), "1");
  EXPECT_EQ(r.find("zz"), nullptr);
  EXPECT_EQ(to_string(r.to_value()), "{\"a\":[18446744073709551615,0,1.0],\"b\":2}");
  // Moving the document keeps its values valid.
  RawDocument moved = std::move(doc);
  EXPECT_EQ(error_of([&] { moved.root().find("a")->to_u64(); }),
            "invalid type: sequence, expected u64 at line 1 column 11");

  // Both readers must refuse the same texts with the same message and position.
  for (const char* bad : {"[1,]", "{\"a\" 1}", "\"\\ud800\"", "1 2", ""}) {
    EXPECT_EQ(error_of([&] { RawDocument::parse(bad); }), error_of([&] { parse(bad); })) << bad;
  }
  EXPECT_EQ(error_of([&] { RawDocument::parse(std::string(128, '[')); }),
            "recursion limit exceeded at line 1 column 128");
  std::string deep = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(to_string(RawDocument::parse(deep).root().to_value()), deep);
}

TEST(JsonRecord, ObjectWriterKeepsOrder) {
  std::string out;
  ObjectWriter w(out);
  w.str("op", "put").u64("id", 18446744073709551615u).i64("n", -3).f64("x", 1.0).f32("y", 0.1f);
  w.boolean("t", true).null("z").value("v", Value(Object())).raw("r", "[1]");
  // key writes the escaped name and returns the output buffer, so the caller has to append exactly
  // one value before the next member.
  write_string(w.key("k\"q"), "v");
  // Adds the closing brace; until then the buffer is not complete JSON.
  w.finish();
  EXPECT_EQ(out,
            "{\"op\":\"put\",\"id\":18446744073709551615,\"n\":-3,\"x\":1.0,\"y\":0.1,\"t\":true,\"z\":null,"
            "\"v\":{},\"r\":[1],\"k\\\"q\":\"v\"}");
  std::string empty;
  ObjectWriter(empty).finish();
  EXPECT_EQ(empty, "{}");
}

}  // namespace
}  // namespace morvane::json

namespace morvane::json {
namespace {

TEST(JsonRead, FloatsReadCorrectlyRounded) {
  std::mt19937_64 rng(1234);
  // Shortest texts of random doubles read back bit-exact.
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns spread over the whole exponent range, unlike random values from an
    // interval. Patterns that are NaN or infinite are skipped below because they would be written
    // as null.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string s;
    write_f64(s, d);
    double back = parse(s).number();
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << s;
  }
  // Short decimal texts agree with the library's correctly rounded reader.
  std::uniform_int_distribution<int> digit(0, 9), len(1, 19), ex(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    // One digit, a point and up to 19 more make as many as 20 digits, which can exceed what 64
    // bits hold. Odd rounds also add an exponent from -30 to 30.
    std::string s = std::to_string(digit(rng));
    s += ".";
    for (int k = len(rng); k > 0; --k) s += static_cast<char>('0' + digit(rng));
    if (i % 2) s += "e" + std::to_string(ex(rng));
    double want = 0;
    std::from_chars(s.data(), s.data() + s.size(), want);
    ASSERT_EQ(parse(s).as_f64_raw(), want) << s;
    ASSERT_EQ(parse("-" + s).as_f64_raw(), -want) << s;
  }
}

// Random damage to valid documents: every text either reads or fails with a
// JsonError, and whatever reads writes back to text that reads the same.
TEST(JsonRead, DamagedInputNeverCrashes) {
  const std::string seeds[] = {
      "{\"a\":[1,-2,3.5e-7,{\"b\":\"x\\n\\u00e9\\ud83d\\ude00\"}],\"c\":null,\"d\":true}",
      "[[[[[]]]],{\"k\":{\"k\":{\"k\":[false,0,-0,1e300]}}}]",
      "\"caf\xc3\xa9 \xf0\x9f\x98\x80\"",
  };
  std::mt19937_64 rng(99);
  for (const std::string& seed : seeds) {
    for (int i = 0; i < 3000; ++i) {
      std::string s = damaged(seed, rng, 4);
      std::string a, b;
      try {
        // Holds either the written form of the tree or the error text, so one comparison covers
        // both outcomes.
        a = to_string(parse(s));
      } catch (const JsonError& e) {
        a = std::string("error: ") + e.what();
      }
      try {
        b = to_string(RawDocument::parse(s).root().to_value());
      } catch (const JsonError& e) {
        b = std::string("error: ") + e.what();
      }
      ASSERT_EQ(a, b) << s;
      // The prefix cannot be mistaken for a result, since no JSON text starts with the letter e.
      if (a.rfind("error: ", 0) != 0) {
        // Written text must be a fixed point: reading it and writing it again changes nothing.
        ASSERT_EQ(to_string(parse(a)), a) << s;
      }
    }
  }
}

}  // namespace
}  // namespace morvane::json

// Numbers beyond the f32 range narrow as rounding to nearest would, never
// through an out-of-range conversion.
TEST(JsonRecordF32, NarrowingBeyondTheRange) {
  const float kMax = std::numeric_limits<float>::max();
  const float kInf = std::numeric_limits<float>::infinity();
  // The limit for rounding to infinity lies halfway between the largest float and 2^128, at about
  // 3.40282356780e38. 3.4028235677e38 is above the largest float but still below that point, so it
  // becomes the largest float; 1e39 is beyond it and becomes infinity.
  const std::pair<const char*, float> cases[] = {
      {"1e39", kInf}, {"-1e300", -kInf}, {"3.4028235e38", kMax},
      {"3.4028235677e38", kMax}, {"-3.40282356e38", -kMax}, {"0.5", 0.5f}};
  for (const auto& [text, want] : cases) {
    morvane::json::RawDocument doc = morvane::json::RawDocument::parse(text);
    EXPECT_EQ(doc.root().to_f32(), want) << text;
  }
}
