// Scalar functions of the query language: string functions, date parts,
// date truncation, ages, UUIDs and array length.
//
// Nothing here fails on data: a function that is not defined, that lacks
// arguments or whose arguments are of the wrong kind gives null. Dates are
// handled in UTC; a date-time text is read by the strict RFC 3339 reader
// below, never by a lenient library parser.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::scalar {

// ---- functions -------------------------------------------------------------

// The function `name` (matched in upper case) over argument values already
// read by their role: field positions point at the member's value (a null
// pointer when the row lacks it, read as null), literal positions at the
// literal text, SUBSTRING's bounds at unsigned integers. Arguments beyond
// those a function uses are ignored.
json::Value eval_scalar_func(std::string_view name, std::span<const json::Value* const> args);

// ---- dates -----------------------------------------------------------------

// An instant: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds
// after them (0 to 999,999,999).
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool operator==(const Instant&) const = default;
};

// Exactly YYYY-MM-DDTHH:MM:SS, an optional fraction of 1 to 9 digits, then Z
// or +HH:MM / -HH:MM ("T" and "Z" in either case), with a real calendar day,
// hours 0-23, minutes and seconds 0-59 and offsets below 24 hours. Anything
// else (leap seconds, spaces, missing offsets) does not read.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The UTC patterns tried after RFC 3339, each matching the whole text with
// two-digit fields and a four-digit year: YYYY-MM-DDTHH:MM:SS,
// YYYY-MM-DDTHH:MM and YYYY-MM-DD HH:MM:SS. Unix seconds.
std::optional<int64_t> parse_utc_date_time(std::string_view text);
// YYYY-MM-DD of a real calendar day, as its midnight UTC.
std::optional<int64_t> parse_utc_date(std::string_view text);

// Unix seconds of a number (integers unchanged, floats truncated toward zero
// and saturated, NaN 0) or of a text read as RFC 3339, one of the patterns
// above, or a date; absent for anything else.
std::optional<int64_t> val_to_epoch(const json::Value& value);

// The instant in UTC as "YYYY-MM-DDTHH:MM:SS", a fraction of 3, 6 or 9
// digits only when it is not zero, and "+00:00".
std::string format_rfc3339(Instant t);

// Parts of the instant in UTC; absent when the text is not RFC 3339.
std::optional<uint32_t> day(std::string_view text);
std::optional<uint32_t> dow(std::string_view text);  // 0 Sunday ... 6 Saturday
std::optional<uint32_t> hour(std::string_view text);
std::optional<uint32_t> year(std::string_view text);
std::optional<uint32_t> month(std::string_view text);
std::optional<uint32_t> minute(std::string_view text);
std::optional<uint32_t> second(std::string_view text);
std::optional<uint32_t> quarter(std::string_view text);

// The instant cut down to the start of its year, quarter, month, day, hour,
// minute or second (unit in any case), written as RFC 3339 output; any other
// unit leaves it unchanged.
std::string date_trunc(std::string_view unit, Instant t);
// Whether DATE_TRUNC knows the unit (letter case aside); queries refuse any other.
bool date_trunc_unit_known(std::string_view unit);

// Whole seconds since the epoch by the system clock; 0 before it.
int64_t now_unix();
// The current instant as RFC 3339 output.
std::string now_text();

// ---- strings ---------------------------------------------------------------

// Every non-overlapping occurrence, left to right; an empty pattern matches
// at every character boundary ("ab", "", "-" gives "-a-b-").
std::string str_replace(std::string_view text, std::string_view pattern, std::string_view replacement);
// Characters (Unicode scalar values) from the start-th (0 and 1 both mean
// the first), at most `length` of them.
std::string str_substring(std::string_view text, uint64_t start, uint64_t length);
// Without leading / trailing / both Unicode White_Space.
std::string str_ltrim(std::string_view text);
std::string str_rtrim(std::string_view text);
std::string str_trim(std::string_view text);

// ---- UUIDs -----------------------------------------------------------------

// A random version-4 UUID, hyphenated lower case.
std::string uuid_v4();
// The name-based (SHA-1) version-5 UUID of the UTF-8 bytes of `name` in the
// namespace `ns` (any text form libuuid reads); a namespace that does not
// read is replaced by the DNS namespace 6ba7b810-9dad-11d1-80b4-00c04fd430c8.
std::string uuid_v5(std::string_view ns, std::string_view name);

}  // namespace morvane::scalar
