/*
 * Checks the keys of a field index: how they are made from JSON values, ordered, written and read
 * back, alone and as whole lists of entries. A key keeps the stored kind of its number, so 1 and
 * 1.0 are separate keys that still compare equal by value. That distinction runs through the tests
 * of equality, order and text form. The index is written in key order, which makes its text
 * predictable, and the reader must rebuild the same index or throw a JsonError.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/json_record.h"
#include "core/field_key.h"

namespace morvane::core {
namespace {

// Checks that `what` is `message` (possibly empty: any text) followed, at
// some point, by the reader's position.
void expect_error(const char* what, const std::string& message, const std::string& input) {
  std::string text(what);
  EXPECT_TRUE(text.starts_with(message)) << input << " gave " << text;
  EXPECT_NE(text.find(" at line "), std::string::npos) << input << " gave " << text;
}

// Makes a key from a plain JSON value such as 30 or "ab", unlike read_key, which expects the
// tagged form such as {"Number":30}. If no key can be made the test is marked failed and a default
// key is returned, so the remaining checks still run.
FieldKey key_of(std::string_view json_text) {
  std::optional<FieldKey> k = FieldKey::from_json(json::parse(json_text));
  EXPECT_TRUE(k.has_value()) << json_text;
  return k.value_or(FieldKey());
}

FieldKey read_key(std::string_view text) {
  json::RawDocument doc = json::RawDocument::parse(text);
  return FieldKey::deserialize(doc.root());
}

// Goes through the raw document reader, the same route read_key takes for a single key.
FieldIndex read_index(std::string_view text) {
  json::RawDocument doc = json::RawDocument::parse(text);
  return read_entries(doc.root());
}

// write_entries puts its output into a string the caller supplies, so each call here starts with
// an empty one.
std::string entries_text(const FieldIndex& index) {
  std::string out;
  write_entries(out, index);
  return out;
}

// A number key of a JSON number text.
FieldKey num(std::string_view text) { return FieldKey::number(json::parse(text)); }

TEST(FieldKey, FromJson) {
  EXPECT_EQ(key_of("null"), FieldKey::null());
  // A null pointer stands for a member that is not there, which is a different key from a member
  // holding JSON null.
  EXPECT_EQ(FieldKey::from_member(nullptr), FieldKey::missing());
  EXPECT_NE(FieldKey::missing(), FieldKey::null());
  EXPECT_EQ(key_of("true"), FieldKey::boolean(true));
  EXPECT_EQ(key_of("-1"), num("-1"));
  // The stored kind is kept: equal values of two kinds are two keys of one
  // value, and integers beyond 2^53 stay exact.
  struct Kept {
    std::string text;
    std::string value;  // the key's value written back
  };
  // The text decides the kind: "1e0" is read as a float and written back as 1.0, whereas "-0" is
  // read as an integer and loses its sign.
  for (const Kept& k : std::vector<Kept>{{"30", "30"},
                                         {"30.0", "30.0"},
                                         {"1e0", "1.0"},
                                         {"-0", "0"},
                                         {"-0.0", "-0.0"},
                                         {"9007199254740993", "9007199254740993"},
                                         {"18446744073709551615", "18446744073709551615"},
                                         {"-9223372036854775808", "-9223372036854775808"}}) {
    // Comparing the written number shows both value and kind, so 30 turning into 30.0 would be
    // caught.
    EXPECT_EQ(json::to_string(key_of(k.text).as_number()), k.value) << k.text;
  }
  // Equality tells the kinds apart, while compare_value looks at the numeric value alone.
  EXPECT_NE(key_of("1"), key_of("1.0"));
  EXPECT_TRUE(compare_value(key_of("1"), key_of("1.0")) == 0);
  EXPECT_EQ(key_of("-0"), key_of("0"));  // an integer has no minus zero
  EXPECT_NE(key_of("-0.0"), key_of("0"));
  EXPECT_TRUE(compare_value(key_of("-0.0"), key_of("0")) == 0);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; comparing the two as doubles would
  // round it to 2^53 and call them equal.
  EXPECT_TRUE(compare_value(key_of("9007199254740993"), key_of("9007199254740992")) > 0);
  // The comparison must stay exact even when one side is a float.
  EXPECT_TRUE(compare_value(key_of("9007199254740993"), key_of("9007199254740992.0")) > 0);
  // Kinds stay apart.
  EXPECT_NE(key_of("\"true\""), key_of("true"));
  // The text "1" and the number 1 must never share an entry.
  EXPECT_NE(key_of("\"1\""), key_of("1"));
  EXPECT_EQ(key_of("\"ab\""), FieldKey::str("ab"));
  // Arrays and objects have no key form, so the result is empty instead of an error.
  EXPECT_FALSE(FieldKey::from_json(json::parse("[1]")).has_value());
  EXPECT_FALSE(FieldKey::from_json(json::parse("{\"a\":1}")).has_value());
  // Infinity and NaN cannot be written as JSON numbers, and they give no key either.
  EXPECT_FALSE(FieldKey::from_json(json::Value(std::numeric_limits<double>::infinity())));
  EXPECT_FALSE(FieldKey::from_json(json::Value(std::numeric_limits<double>::quiet_NaN())));
}

TEST(FieldKey, TotalOrder) {
  // Strictly ascending: kinds, then values, then (within one value) integers
  // before floats and -0.0 before 0.0.
  const std::vector<FieldKey> keys = {
      FieldKey::missing(),
      FieldKey::null(),
      FieldKey::boolean(false),
      FieldKey::boolean(true),
      FieldKey::number(-std::numeric_limits<double>::max()),
      num("-9223372036854775808"),
      num("-1.5"),
      FieldKey::number(-std::numeric_limits<double>::denorm_min()),
      num("0"),
      FieldKey::number(-0.0),
      FieldKey::number(0.0),
      FieldKey::number(std::numeric_limits<double>::denorm_min()),
      num("1"),
      num("1.0"),
      num("9007199254740992"),
      num("9007199254740992.0"),
      num("9007199254740993"),
      num("18446744073709551615"),
      FieldKey::number(std::numeric_limits<double>::max()),
      FieldKey::str(""),
      FieldKey::str("A"),
      FieldKey::str("a"),
      FieldKey::str("ab"),
      FieldKey::str("abc"),
      FieldKey::str("b"),
      FieldKey::str(std::string("b\0", 2)),
      FieldKey::str("zzzz"),
      FieldKey::str("\xC3\xA9"),
  };
  // Each key is compared with every later one, not just its neighbour, so a break in transitivity
  // would show as well. The list also fixes the order of texts: a prefix comes before its
  // extensions, and bytes count as unsigned, which puts "\xC3\xA9" after "zzzz".
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i], keys[i]) << i;
    for (size_t j = i + 1; j < keys.size(); ++j) {
      EXPECT_LT(keys[i], keys[j]) << i << " " << j;
      EXPECT_GT(keys[j], keys[i]) << i << " " << j;
      EXPECT_NE(keys[i], keys[j]) << i << " " << j;
      // Not strictly less, because neighbours such as 1 and 1.0, or -0.0 and 0.0, have the same
      // value and are separated only by the full order.
      EXPECT_TRUE(compare_value(keys[i], keys[j]) <= 0) << i << " " << j;
    }
  }
}

TEST(FieldKey, JsonForms) {
  struct Case {
    FieldKey key;
    std::string text;
  };
  // Keys without a payload are written as a bare string, the others as an object with one member
  // named after the kind. The number's own text carries its kind: 3 and 3.0 come back as different
  // keys.
  const std::vector<Case> cases = {
      {FieldKey::missing(), R"("Missing")"},
      {FieldKey::null(), R"("Null")"},
      {FieldKey::boolean(false), R"({"Bool":false})"},
      {FieldKey::boolean(true), R"({"Bool":true})"},
      {FieldKey::number(2.5), R"({"Number":2.5})"},
      {num("3"), R"({"Number":3})"},
      {num("3.0"), R"({"Number":3.0})"},
      {num("-7"), R"({"Number":-7})"},
      {num("9007199254740993"), R"({"Number":9007199254740993})"},
      {FieldKey::str("a\"b\n"), R"({"Str":"a\"b\n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.key.to_json(), c.text);
    EXPECT_EQ(read_key(c.text), c.key) << c.text;
    // The value form must produce the same text as the direct writer, so the two ways of writing a
    // key cannot drift apart.
    EXPECT_EQ(json::to_string(c.key.to_json_value()), c.text);
  }
  // Numbers read back bit for bit, the sign of zero included.
  for (double d : {-0.0, 0.0, 0.1, 1.0, -2.5e-7, 1e16, 1.7976931348623157e308, 5e-324}) {
    FieldKey k = read_key(FieldKey::number(d).to_json());
    EXPECT_EQ(k, FieldKey::number(d)) << d;
    // Comparing doubles with == would accept 0.0 for -0.0, so the bit patterns are compared as
    // well. The list includes 5e-324, the smallest positive double, and the largest finite one.
    EXPECT_EQ(FieldKey::total_order_bits(k.as_number().as_f64_raw()), FieldKey::total_order_bits(d)) << d;
  }
  // Readers accept blanks and the object form of Null.
  EXPECT_EQ(read_key(" \"Null\" "), FieldKey::null());
  EXPECT_EQ(read_key("{ \"Null\" : null }"), FieldKey::null());
}

TEST(FieldKey, ReaderRejects) {
  struct Case {
    std::string text;
    std::string message;  // the error text before " at line …"
  };
  // Some cases name an unknown kind; names are case-sensitive, so "null" is not "Null". Others use
  // a known kind wrongly: a payload missing, of the wrong type or given where none belongs, two
  // kinds in one object, or none. The rest are JSON values that are neither a string nor an
  // object.
  const std::vector<Case> cases = {
      {R"("Nul")", "unknown variant `Nul`, expected one of `Null`, `Bool`, `Number`, `Str`, `Missing`"},
      {R"({"null":null})", "unknown variant `null`, expected one of `Null`, `Bool`, `Number`, `Str`, `Missing`"},
      {R"("Number")", "invalid type: unit variant, expected newtype variant"},
      {R"("Bool")", "invalid type: unit variant, expected newtype variant"},
      {R"("Str")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Missing":1})", ""},
      {R"({"Null":1})", ""},
      {R"({"Number":"1"})", "invalid type: string \"1\""},
      {R"({"Number":null})", "invalid type: null"},
      {R"({"Bool":1})", "invalid type: integer `1`"},
      {R"({"Str":"x","Bool":true})", ""},
      {R"({})", ""},
      {"1", ""},
      {"true", ""},
      {"null", ""},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    // Inside an entries list, where every error carries the position.
    const std::string nested = "[[" + c.text + ",[1]]]";
    // ADD_FAILURE is reached only if the reader accepts the text. An exception of another type is
    // not caught here and fails the test as a whole.
    try {
      read_index(nested);
      ADD_FAILURE() << "accepted " << nested;
    } catch (const JsonError& e) {
      expect_error(e.what(), c.message, nested);
    }
    try {
      read_key(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const JsonError& e) {
      // For a key read on its own only the start of the message is checked, not the position.
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << c.text << " gave " << e.what();
    }
  }
}

TEST(FieldKey, EntriesRoundTrip) {
  FieldIndex index;
  // The entries are added out of order on purpose: the text below must come out sorted as null,
  // number, string.
  index[FieldKey::str("ab")] = {11};
  index[FieldKey::number(2.5)] = {3, 9};
  index[FieldKey::null()] = {7};
  EXPECT_EQ(entries_text(index), R"([["Null",[7]],[{"Number":2.5},[3,9]],[{"Str":"ab"},[11]]])");
  EXPECT_EQ(read_index(entries_text(index)), index);
  // The value form and the direct writer must agree for whole lists too.
  EXPECT_EQ(json::to_string(entries_to_json_value(index)), entries_text(index));

  // The stored forms of one value stay apart entries; the largest id
  // survives unchanged.
  FieldIndex zeros;
  // This id is the largest 64-bit unsigned value; passing it through a double would change it.
  zeros[FieldKey::number(0.0)] = {18446744073709551615ULL};
  zeros[FieldKey::number(-0.0)] = {1, 2};
  zeros[num("0")] = {4};
  zeros[FieldKey::missing()] = {5};
  // The integer 0, -0.0 and 0.0 must each have an entry of their own beside the missing key. If
  // any of them merged, ids would be overwritten and the text below would be pointless to compare.
  ASSERT_EQ(zeros.size(), 4u);
  const std::string text = entries_text(zeros);
  EXPECT_EQ(text,
            R"([["Missing",[5]],[{"Number":0},[4]],[{"Number":-0.0},[1,2]],[{"Number":0.0},[18446744073709551615]]])");
  EXPECT_EQ(read_index(text), zeros);

  EXPECT_EQ(entries_text(FieldIndex()), "[]");
  EXPECT_TRUE(read_index(" [ ] ").empty());
}

TEST(FieldKey, EntriesReaderRules) {
  // Unsorted input is sorted; of equal keys the last pair wins whole.
  FieldIndex a = read_index(R"([[{"Str":"b"},[2]],[{"Str":"a"},[1]]])");
  EXPECT_EQ(entries_text(a), R"([[{"Str":"a"},[1]],[{"Str":"b"},[2]]])");
  FieldIndex b = read_index(R"([[{"Str":"a"},[1]],[{"Str":"a"},[5,6]],["Null",[0]]])");
  // The ids of equal keys are not merged: the earlier [1] is dropped and only [5,6] remains.
  EXPECT_EQ(entries_text(b), R"([["Null",[0]],[{"Str":"a"},[5,6]]])");
  // 1 and 1.0 are two keys of one value, ordered integer first.
  FieldIndex c = read_index(R"([[{"Number":1.0},[2]],[{"Number":1},[1]]])");
  // Although 1.0 comes first in the input, both pairs are kept, because they are different keys,
  // and the integer is written first.
  EXPECT_EQ(entries_text(c), R"([[{"Number":1},[1]],[{"Number":1.0},[2]]])");

  struct Case {
    std::string text;
    std::string message;
  };
  // Each entry must be an array of exactly two elements, a key and a list of ids. An id must be an
  // unsigned 64-bit integer: 18446744073709551616 is one above the largest and is refused, not
  // wrapped to 0.
  const std::vector<Case> bad = {
      {R"([["Null"]])", "invalid length 1, expected a tuple of size 2"},
      {R"([[]])", "invalid length 0, expected a tuple of size 2"},
      {R"([["Null",[1],[2]]])", "trailing characters"},
      {R"([["Null",[-1]]])", ""},
      {R"([["Null",[1.5]]])", ""},
      {R"([["Null",[18446744073709551616]]])", ""},
      {R"([["Null",1]])", ""},
      {R"([["Nope",[1]]])", "unknown variant `Nope`"},
      {R"({"Null":[1]})", ""},
      {R"([{"Null":[1]}])", ""},
  };
  for (const Case& k : bad) {
    try {
      read_index(k.text);
      ADD_FAILURE() << "accepted " << k.text;
    } catch (const JsonError& e) {
      // An empty message in the table asks only for an error that carries a position, leaving its
      // wording open.
      expect_error(e.what(), k.message, k.text);
    }
  }
}

}  // namespace
}  // namespace morvane::core
