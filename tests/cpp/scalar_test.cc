/*
 * Checks the scalar functions against tables of inputs and expected results: reading and writing
 * RFC 3339 times, reducing JSON values to epoch seconds, date parts and truncation, string edits,
 * UUIDs, and calls by function name. An Instant is written here as seconds since 1970 plus
 * nanoseconds, and times are compared in UTC whatever offset the text carried. An empty optional
 * stands for refused input in the direct calls, a null Value in the calls by name. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "scalar/scalar.h"

namespace morvane::scalar {
namespace {

using json::Value;

// The offset is subtracted to reach UTC: 01:00 on 1 March at +02:00 is 23:00 on 29 February,
// 1709247600. The nanoseconds count forward from the second even before 1970, so a quarter second
// after 23:59:59 on 31 December 1969 is {-1, 250000000} and not a negative fraction. Nine fraction
// digits are accepted and ten refused, as are second 60 and hour 24.
TEST(Scalar, Rfc3339Reader) {
  struct Case {
    std::string text;
    std::optional<Instant> want;
  };
  const std::vector<Case> cases = {
      {"2024-03-01T09:30:00Z", Instant{1709285400, 0}},
      {"2024-03-01t09:30:00z", Instant{1709285400, 0}},
      {"2024-03-01T01:00:00+02:00", Instant{1709247600, 0}},
      {"2024-02-29T23:00:00.123456789-00:30", Instant{1709249400, 123456789}},
      {"2024-02-29T23:00:00.5+00:00", Instant{1709247600, 500000000}},
      {"2024-02-29T23:00:00.000Z", Instant{1709247600, 0}},
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"1969-12-31T23:59:59.25Z", Instant{-1, 250000000}},
      {"0000-01-01T00:00:00Z", Instant{-62167219200, 0}},
      {"9999-12-31T23:59:59+23:59", Instant{253402214459, 0}},
      {"2000-02-29T00:00:00Z", Instant{951782400, 0}},
      // Refused shapes.
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-03-01 09:30:00Z", std::nullopt},
      {"2024-03-01T09:30:00", std::nullopt},
      {"2024-03-01T09:30Z", std::nullopt},
      {"2024-03-01T9:30:00Z", std::nullopt},
      {"2024-3-01T09:30:00Z", std::nullopt},
      {"24-03-01T09:30:00Z", std::nullopt},
      {"+2024-03-01T09:30:00Z", std::nullopt},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T23:60:00Z", std::nullopt},
      {"2024-03-01T23:59:60Z", std::nullopt},
      {"2024-03-01T09:30:00.Z", std::nullopt},
      {"2024-03-01T09:30:00.1234567890Z", std::nullopt},
      {"2024-03-01T09:30:00,5Z", std::nullopt},
      {"2024-03-01T09:30:00+2:00", std::nullopt},
      {"2024-03-01T09:30:00+02:0", std::nullopt},
      {"2024-03-01T09:30:00+0200", std::nullopt},
      {"2024-03-01T09:30:00+24:00", std::nullopt},
      {"2024-03-01T09:30:00+02:60", std::nullopt},
      {"2024-03-01T09:30:00Zx", std::nullopt},
      {"2024-03-01T09:30:00+02:00 ", std::nullopt},
      {" 2024-03-01T09:30:00Z", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {std::string("2024-03-01T09:30:00Z\0", 21), std::nullopt},
  };
  // The text goes in with its full length. The case with an explicit size of 21 carries a NUL
  // after a valid 20-byte time, and a reader that stopped at the NUL would wrongly accept it.
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(Scalar, ValToEpoch) {
  const int64_t day = 1705276800;  // 2024-01-15
  struct Case {
    Value v;
    std::optional<int64_t> want;
  };
  // Numbers are cut toward zero (1.9 gives 1, -1.9 gives -1) and clamped to the int64_t range,
  // with NaN giving 0. Text without an offset is read as UTC, and a fraction of a second is
  // dropped. Leaving out the seconds works with a "T" between date and time but not with a space.
  // Booleans, null and arrays give no value.
  const std::vector<Case> cases = {
      {Value(-7), -7},
      {Value(uint64_t{1} << 62), int64_t{1} << 62},
      {Value(uint64_t{1} << 63), INT64_MAX},
      {Value(1.9), 1},
      {Value(-1.9), -1},
      {Value(1e300), INT64_MAX},
      {Value(-1e300), INT64_MIN},
      {Value(std::nan("")), 0},
      {Value("2024-01-15T10:00:00+02:00"), day + 8 * 3600},
      {Value("2024-01-15T10:00:00.999Z"), day + 10 * 3600},
      {Value("2024-01-15T10:00:05"), day + 10 * 3600 + 5},
      {Value("2024-01-15T10:00"), day + 10 * 3600},
      {Value("2024-01-15 10:00:05"), day + 10 * 3600 + 5},
      {Value("2024-01-15"), day},
      {Value("2024-02-30"), std::nullopt},
      {Value("2024-01-15 10:00"), std::nullopt},
      {Value("2024-01-15T10"), std::nullopt},
      {Value("2024-1-15"), std::nullopt},
      {Value("15/01/2024"), std::nullopt},
      {Value(true), std::nullopt},
      {Value(), std::nullopt},
      {Value(json::Array{Value(1)}), std::nullopt},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(val_to_epoch(cases[i].v), cases[i].want) << i;
}

TEST(Scalar, DatePartsAndTruncation) {
  // This is 23:00 on Thursday 29 February in UTC, so the day, month, weekday and hour below differ
  // from the digits in the text.
  const std::string t = "2024-03-01T01:00:00+02:00";
  EXPECT_EQ(day(t), 29u);
  EXPECT_EQ(dow(t), 4u);
  EXPECT_EQ(hour(t), 23u);
  EXPECT_EQ(month(t), 2u);
  EXPECT_EQ(year(t), 2024u);
  EXPECT_EQ(quarter("2024-12-31T23:59:59Z"), 4u);
  EXPECT_EQ(second("2024-12-31T23:59:59.999Z"), 59u);
  EXPECT_EQ(minute("2024-12-31T23:58:59Z"), 58u);
  // 23:30 at -01:00 is 00:30 UTC on 1 January, so the year moves on to 2025.
  EXPECT_EQ(year("2024-12-31T23:30:00-01:00"), 2025u);
  // A bare date has no parts here, although val_to_epoch accepts the same form.
  EXPECT_EQ(day("2024-03-01"), std::nullopt);

  const Instant x = *parse_rfc3339("2024-05-17T10:11:12.5Z");
  struct Case {
    std::string unit, want;
  };
  // Unit names match in any letter case. An unknown unit such as "week", or an empty one, is no
  // error: the instant comes back untruncated, with its half second still shown as ".500".
  const std::vector<Case> cases = {
      {"year", "2024-01-01T00:00:00+00:00"},   {"QUARTER", "2024-04-01T00:00:00+00:00"},
      {"Month", "2024-05-01T00:00:00+00:00"},  {"day", "2024-05-17T00:00:00+00:00"},
      {"hour", "2024-05-17T10:00:00+00:00"},   {"minute", "2024-05-17T10:11:00+00:00"},
      {"second", "2024-05-17T10:11:12+00:00"}, {"week", "2024-05-17T10:11:12.500+00:00"},
      {"", "2024-05-17T10:11:12.500+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(date_trunc(c.unit, x), c.want) << c.unit;
  EXPECT_EQ(date_trunc("quarter", *parse_rfc3339("2024-12-31T23:00:00Z")), "2024-10-01T00:00:00+00:00");
  // Truncation works on the UTC time: 23:00 on 31 March at -02:00 is 01:00 on 1 April, which
  // belongs to the second quarter.
  EXPECT_EQ(date_trunc("quarter", *parse_rfc3339("2024-03-31T23:00:00-02:00")), "2024-04-01T00:00:00+00:00");
}

TEST(Scalar, Rfc3339Output) {
  struct Case {
    Instant t;
    std::string want;
  };
  // The fraction is left out when zero and otherwise takes 3, 6 or 9 digits, the shortest of these
  // that loses nothing: 100000000 ns gives ".100", 120000 ns gives ".000120" and 1500 ns gives
  // ".000001500". UTC is written "+00:00", not "Z".
  const std::vector<Case> cases = {
      {{0, 0}, "1970-01-01T00:00:00+00:00"},
      {{-1, 0}, "1969-12-31T23:59:59+00:00"},
      {{0, 100000000}, "1970-01-01T00:00:00.100+00:00"},
      {{0, 120000}, "1970-01-01T00:00:00.000120+00:00"},
      {{0, 1}, "1970-01-01T00:00:00.000000001+00:00"},
      {{0, 1500}, "1970-01-01T00:00:00.000001500+00:00"},
      {{1769847300, 123000000}, "2026-01-31T08:15:00.123+00:00"},
      {{951782400, 120000}, "2000-02-29T00:00:00.000120+00:00"},
      {{-62167219200, 0}, "0000-01-01T00:00:00+00:00"},
      {{253402300799, 999000000}, "9999-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.t), c.want) << c.want;
  const std::string now = now_text();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_TRUE(parse_rfc3339(now)) << now;
  // This is only a floor for the clock: 1700000000 falls in November 2023, so the machine running
  // the test must be set later than that.
  EXPECT_GT(now_unix(), 1700000000);
}

TEST(Scalar, StringsOnMultiByteText) {
  struct Replace {
    std::string text, pattern, replacement, want;
  };
  // Matches are taken from the left without overlap, so "aaa" with "aa" replaced by "b" leaves
  // "ba". An empty pattern matches before each character and once at the end. Those places lie
  // between whole characters, so "äöü" is not split inside its two-byte letters.
  const std::vector<Replace> replaces = {
      {"aaa", "aa", "b", "ba"},
      {"ab", "", "x", "xaxbx"},
      {"ab", "", "-", "-a-b-"},
      {"", "", "x", "x"},
      {"äöü", "", "|", "|ä|ö|ü|"},
      {"äöüö", "ö", "oe", "äoeüoe"},
      {"aXbX", "X", "Y", "aYbY"},
      {"äöü", "\xc3", "?", "?\xa4?\xb6?\xbc"},  // one byte for one byte: byte-wise
      {"abc", "abcd", "x", "abc"},
      {"abab", "ab", "", ""},
  };
  for (const Replace& r : replaces) EXPECT_EQ(str_replace(r.text, r.pattern, r.replacement), r.want) << r.text;

  struct Sub {
    std::string text;
    uint64_t start, length;
    std::string want;
  };
  // Positions count characters from 1, and a start of 0 acts like 1. A start past the end gives an
  // empty string. The UINT64_MAX cases guard against start plus length wrapping round: start 3
  // with that length must still reach the "b".
  const std::vector<Sub> subs = {
      {"abcdef", 2, 3, "bcd"},   {"abcdef", 0, 2, "ab"},      {"abcdef", 1, 2, "ab"},
      {"abcdef", 10, 2, ""},     {"abcdef", 2, 0, ""},        {"äöüß", 2, 2, "öü"},
      {"äöüß", 4, 9, "ß"},       {"a😀b", 2, 1, "😀"},        {"a😀b", 3, UINT64_MAX, "b"},
      {"", 1, 1, ""},            {"abc", UINT64_MAX, 1, ""},
  };
  for (const Sub& s : subs) EXPECT_EQ(str_substring(s.text, s.start, s.length), s.want) << s.text;

  EXPECT_EQ(str_trim("\u00a0\u2003 x y\t\n\u3000"), "x y");
  // U+200B has no width but does not count as white space in Unicode, so trimming keeps it.
  EXPECT_EQ(str_trim("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(str_ltrim("  \u0085x "), "x ");
  EXPECT_EQ(str_rtrim(" x\u2028\u2029"), " x");
  // A byte that is not valid UTF-8 is kept, and the spaces around it still go.
  EXPECT_EQ(str_trim(" \xff "), "\xff");
  EXPECT_EQ(str_trim("   "), "");
}

TEST(Scalar, Uuids) {
  const std::string a = uuid_v4(), b = uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // In the 36-character form, index 14 holds the version digit and index 19 the variant, whose top
  // two bits 10 allow just 8, 9, a and b.
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
  // Python: uuid.uuid5(uuid.NAMESPACE_DNS, "www.example.com")
  const std::string dns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  EXPECT_EQ(uuid_v5(dns, "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  // A namespace that does not parse is replaced by the DNS one instead of failing the call.
  EXPECT_EQ(uuid_v5("not a uuid", "www.example.com"), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(uuid_v5(std::string(dns) + std::string("\0", 1), "www.example.com"),
            "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_EQ(uuid_v5("6BA7B811-9DAD-11D1-80B4-00C04FD430C8", "x"), uuid_v5("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "x"));
  // A different valid namespace must change the result, which shows that the fallback is not used
  // for everything.
  EXPECT_NE(uuid_v5("6ba7b811-9dad-11d1-80b4-00c04fd430c8", "x"), uuid_v5(dns, "x"));
}

TEST(Scalar, FunctionTable) {
  using A = std::vector<Value>;
  struct Case {
    std::string name;
    A args;
    Value want;
  };
  // Function names match in any letter case. Unknown names, missing arguments and arguments of the
  // wrong kind give null, but CONCAT skips what is not text, and YEAR gives 0 for text it cannot
  // read. SUBSTRING accepts the numbers -3 and 2.5 yet returns null for the text "2". The
  // INT64_MIN age would overflow when subtracted from the present, so it is held at INT64_MAX
  // seconds before the division into days.
  const std::vector<Case> cases = {
      {"len", {Value("äöü")}, Value(uint64_t{3})},
      {"LEN", {}, Value()},
      {"LOWER", {Value(3)}, Value()},
      {"UPPER", {Value("straße")}, Value("STRASSE")},
      {"LOWER", {Value("ΟΔΟΣ Α")}, Value("οδος α")},
      {"CONCAT", {}, Value("")},
      {"CONCAT", {Value("x"), Value(1), Value("y")}, Value("xy")},
      {"REPLACE", {Value("ab"), Value(1), Value("c")}, Value()},
      {"REPLACE", {Value("ab"), Value("a")}, Value()},
      {"SUBSTRING", {Value("abcdef"), Value(uint64_t{2}), Value(uint64_t{3})}, Value("bcd")},
      {"SUBSTRING", {Value("abcdef"), Value(-3), Value(2.5)}, Value("a")},
      {"SUBSTRING", {Value("abcdef"), Value("2"), Value(uint64_t{3})}, Value()},
      {"YEAR", {Value("yesterday")}, Value(uint64_t{0})},
      {"YEAR", {Value(2024)}, Value()},
      {"DATE_TRUNC", {Value("day"), Value("nope")}, Value()},
      {"DATE_TRUNC", {Value(1), Value("2024-01-01T10:00:00Z")}, Value()},
      {"AGE_DAYS", {Value("nope")}, Value()},
      {"AGE_DAYS", {Value(INT64_MIN)}, Value(static_cast<long long>(INT64_MAX / 86400))},
      {"UUIDV5", {Value("x"), Value("www.example.com")}, Value("2ed6657d-e927-568b-95e1-2665a8aea6a2")},
      {"UUIDV5", {Value("x")}, Value()},
      {"JSON_ARRAY_LENGTH", {Value(json::Array{Value(1), Value()})}, Value(uint64_t{2})},
      {"JSON_ARRAY_LENGTH", {Value("[1]")}, Value()},
      {"ROUND", {Value(1.5)}, Value()},
      {"A_NAME_LONGER_THAN_ANY_FUNCTION", {Value(1)}, Value()},
      {"", {}, Value()},
  };
  for (const Case& c : cases) {
    // The pointers refer to values inside the case table, which stays unchanged while the function
    // runs.
    std::vector<const Value*> args;
    for (const Value& a : c.args) args.push_back(&a);
    EXPECT_EQ(eval_scalar_func(c.name, args), c.want) << c.name;
  }
  EXPECT_TRUE(eval_scalar_func("now", {}).is_string());
  // A missing value reads as null: skipped by CONCAT, the wrong kind elsewhere.
  const Value x("x");
  const std::vector<const Value*> gaps = {nullptr, &x, nullptr};
  EXPECT_EQ(eval_scalar_func("CONCAT", gaps), Value("x"));
  EXPECT_EQ(eval_scalar_func("UPPER", gaps), Value());
  EXPECT_EQ(eval_scalar_func("REPLACE", gaps), Value());
}

}  // namespace
}  // namespace morvane::scalar
