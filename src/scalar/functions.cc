/*
 * Evaluates one scalar function call, given its name and argument values that have already been
 * resolved. The entry point folds the name to upper case in a stack buffer, finds it in a table
 * built once, and checks the argument count before reading an argument. Dispatch then runs through
 * two switches: the first handles functions of one text, the second the rest. Date parts and ages
 * go through small local helpers, while string, date and UUID work is done by the functions
 * declared in scalar.h. A call that cannot be answered gives a default-built json::Value, which is
 * null.
 */
#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "common/utf8.h"
#include "scalar/scalar.h"
#include "text_index/unicode.h"

namespace morvane::scalar {
namespace {

// Two names may share one enumerator, as LEN and LENGTH do. A new function needs an entry here and
// in table(), a case in eval_scalar_func, and a line in needs() unless it reads exactly one
// argument.
enum class Fn {
  Len, Trim, Ltrim, Rtrim, Lower, Upper, Concat, Replace, Substring,
  Day, Dow, Year, Month, Quarter, Hour, Minute, Second,
  DateTrunc, AgeDays, AgeHours, Now, UuidV4, UuidV5, JsonArrayLength,
};

// The map is built on the first call and shared afterwards; its keys are string literals, so the
// views stay valid. Keys must be upper case, because the lookup uses the folded name.
const absl::flat_hash_map<std::string_view, Fn>& table() {
  static const absl::flat_hash_map<std::string_view, Fn> t = {
      {"LEN", Fn::Len},          {"LENGTH", Fn::Len},        {"TRIM", Fn::Trim},
      {"LTRIM", Fn::Ltrim},      {"RTRIM", Fn::Rtrim},       {"LOWER", Fn::Lower},
      {"UPPER", Fn::Upper},      {"CONCAT", Fn::Concat},     {"REPLACE", Fn::Replace},
      {"SUBSTRING", Fn::Substring}, {"DAY", Fn::Day},        {"DOW", Fn::Dow},
      {"YEAR", Fn::Year},        {"MONTH", Fn::Month},       {"QUARTER", Fn::Quarter},
      {"HOUR", Fn::Hour},        {"MINUTE", Fn::Minute},     {"SECOND", Fn::Second},
      {"DATE_TRUNC", Fn::DateTrunc}, {"AGE_DAYS", Fn::AgeDays}, {"AGE_HOURS", Fn::AgeHours},
      {"NOW", Fn::Now},          {"UUIDV4", Fn::UuidV4},     {"UUIDV5", Fn::UuidV5},
      {"JSON_ARRAY_LENGTH", Fn::JsonArrayLength},
  };
  return t;
}

// The least number of arguments each function reads.
size_t needs(Fn f) {
  // A function that reads a second or third argument has to be listed here. The caller relies on
  // this count to avoid reading argument slots that were not filled.
  switch (f) {
    case Fn::Concat: case Fn::Now: case Fn::UuidV4: return 0;
    case Fn::DateTrunc: case Fn::UuidV5: return 2;
    case Fn::Replace: case Fn::Substring: return 3;
    default: return 1;
  }
}

// A SUBSTRING bound: an unsigned integer, anything else counting as 1.
uint64_t bound(const json::Value& v) {
  uint64_t u;
  return v.get_u64(u) ? u : 1;
}

json::Value date_part(Fn f, const json::Value& v) {
  if (!v.is_string()) return json::Value();
  const std::string& s = v.as_string();
  std::optional<uint32_t> r;
  switch (f) {
    case Fn::Day: r = day(s); break;
    case Fn::Dow: r = dow(s); break;
    case Fn::Year: r = year(s); break;
    case Fn::Month: r = month(s); break;
    case Fn::Quarter: r = quarter(s); break;
    case Fn::Hour: r = hour(s); break;
    case Fn::Minute: r = minute(s); break;
    default: r = second(s); break;
  }
  // A text that does not read as RFC 3339 gives 0, while a value that is not a text has already
  // given null above.
  return json::Value(uint64_t{r.value_or(0)});
}

json::Value age(const json::Value& v, int64_t unit) {
  // Numbers count as Unix seconds here, so an age can be taken of a stored integer as well as of a
  // date text.
  const auto t = val_to_epoch(v);
  if (!t) return json::Value();
  // Saturating: a time near the ends of the 64-bit range is no error.
  int64_t diff;
  // The sign of the subtracted time tells which end was crossed. With a current time of 1,000 and
  // *t at INT64_MIN, the true difference is above INT64_MAX, so the result is INT64_MAX.
  if (__builtin_sub_overflow(now_unix(), *t, &diff)) diff = *t < 0 ? INT64_MAX : INT64_MIN;
  // Division truncates toward zero: 90,000 seconds is 1 day, and a time 3,000 seconds in the
  // future is 0 hours old.
  return json::Value(static_cast<long long>(diff / unit));
}

}  // namespace

json::Value eval_scalar_func(std::string_view name, std::span<const json::Value* const> argv) {
  char upper[24];
  // Keeps the loop below inside the buffer. The longest key, JSON_ARRAY_LENGTH, has 17 characters,
  // so a name this long could not match; a longer key than 24 would need a larger buffer.
  if (name.size() > sizeof upper) return json::Value();
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
  }
  const auto& t = table();
  const auto it = t.find(std::string_view(upper, name.size()));
  if (it == t.end()) return json::Value();
  const Fn f = it->second;
  if (argv.size() < needs(f)) return json::Value();
  static const json::Value kNull;
  // Up to three arguments are read; a missing value reads as null.
  const json::Value* args_buf[3];
  const size_t n = std::min<size_t>(argv.size(), 3);
  for (size_t i = 0; i < n; ++i) args_buf[i] = argv[i] ? argv[i] : &kNull;
  // Valid for indexes below needs(f). Slots past the supplied arguments are left unset.
  const auto arg = [&](size_t i) -> const json::Value& { return *args_buf[i]; };

  // Functions over one text.
  switch (f) {
    case Fn::Len: case Fn::Trim: case Fn::Ltrim: case Fn::Rtrim: case Fn::Lower: case Fn::Upper: {
      if (!arg(0).is_string()) return json::Value();
      const std::string& s = arg(0).as_string();
      switch (f) {
        // Counts code points, not bytes: "é" stored as two UTF-8 bytes has length 1.
        case Fn::Len: return json::Value(uint64_t{utf8::count_code_points(s)});
        case Fn::Trim: return json::Value(str_trim(s));
        case Fn::Ltrim: return json::Value(str_ltrim(s));
        case Fn::Rtrim: return json::Value(str_rtrim(s));
        case Fn::Lower: return json::Value(text_index::unicode::lower_case(s));
        default: {
          std::string out;
          text_index::unicode::upper_case_into(s, out);
          return json::Value(std::move(out));
        }
      }
    }
    default: break;
  }

  switch (f) {
    case Fn::Concat: {
      std::string out;
      // Walks argv itself, not the three-slot buffer, so the number of parts is not limited. Null
      // pointers and values that are not texts are skipped: "a", 5, "b" gives "ab", and no
      // arguments give an empty text.
      for (const json::Value* a : argv)
        if (a && a->is_string()) out += a->as_string();
      return json::Value(std::move(out));
    }
    case Fn::Replace:
      if (!arg(0).is_string() || !arg(1).is_string() || !arg(2).is_string()) return json::Value();
      return json::Value(str_replace(arg(0).as_string(), arg(1).as_string(), arg(2).as_string()));
    case Fn::Substring:
      if (!arg(0).is_string() || !arg(1).is_number() || !arg(2).is_number()) return json::Value();
      // For "hello" with bounds 2 and 3, one character is skipped and three are taken, giving
      // "ell".
      return json::Value(str_substring(arg(0).as_string(), bound(arg(1)), bound(arg(2))));
    case Fn::Day: case Fn::Dow: case Fn::Year: case Fn::Month: case Fn::Quarter:
    case Fn::Hour: case Fn::Minute: case Fn::Second:
      return date_part(f, arg(0));
    case Fn::DateTrunc: {
      if (!arg(0).is_string() || !arg(1).is_string()) return json::Value();
      // Stricter than the ages: a date without a time, or a time without an offset, gives null
      // here although val_to_epoch would read it.
      const auto t = parse_rfc3339(arg(1).as_string());
      if (!t) return json::Value();
      return json::Value(date_trunc(arg(0).as_string(), *t));
    }
    case Fn::AgeDays: return age(arg(0), 86400);
    case Fn::AgeHours: return age(arg(0), 3600);
    case Fn::Now: return json::Value(now_text());
    case Fn::UuidV4: return json::Value(uuid_v4());
    case Fn::UuidV5:
      if (!arg(0).is_string() || !arg(1).is_string()) return json::Value();
      return json::Value(uuid_v5(arg(0).as_string(), arg(1).as_string()));
    case Fn::JsonArrayLength:
      if (!arg(0).is_array()) return json::Value();
      return json::Value(uint64_t{arg(0).as_array().size()});
    default: return json::Value();
  }
}

}  // namespace morvane::scalar
