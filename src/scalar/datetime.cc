// Date-time reading and writing in UTC. The calendar arithmetic is the date
// library's; the text shapes are checked here byte by byte, since its parser
// accepts shapes (one-digit fields, missing offsets) this system refuses.
#include <date/date.h>

#include <chrono>
#include <cmath>

#include "common/json.h"
#include "scalar/scalar.h"

namespace morvane::scalar {
namespace {

using std::chrono::seconds;

bool digit(char c) { return c >= '0' && c <= '9'; }

// `n` digits at `pos` as a number; false when any is not a digit.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  // Each call checks its own range, so callers may pass a position past the end. `out` is written
  // only on success.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (!digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY-MM-DD" at the start of `s`, as days since the epoch of a real
// calendar day.
std::optional<date::sys_days> read_date(std::string_view s) {
  int y, m, d;
  // The length test must stand before s[4] and s[7] are read. Text after the tenth character is
  // not looked at here, so each caller has to check what follows.
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(m)},
                                 date::day{static_cast<unsigned>(d)}};
  // Digits alone let through dates such as 2023-02-29 or month 13; this refuses them before the
  // conversion to days.
  if (!ymd.ok()) return std::nullopt;
  return date::sys_days{ymd};
}

// "HH:MM" and, when `with_seconds`, ":SS" at `pos`; seconds of the day.
std::optional<int64_t> read_time(std::string_view s, size_t pos, bool with_seconds) {
  // Without seconds `se` stays 0, so "10:30" reads as 10:30:00.
  int h, mi, se = 0;
  if (!digits(s, pos, 2, h) || pos + 2 >= s.size() || s[pos + 2] != ':' || !digits(s, pos + 3, 2, mi)) {
    return std::nullopt;
  }
  if (with_seconds && (pos + 5 >= s.size() || s[pos + 5] != ':' || !digits(s, pos + 6, 2, se))) {
    return std::nullopt;
  }
  // Only upper bounds are needed, as digits cannot yield a negative number. Hour 24 and a leap
  // second written as 60 are refused.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  return int64_t{h} * 3600 + mi * 60 + se;
}

int64_t epoch_of(date::sys_days d) { return std::chrono::duration_cast<seconds>(d.time_since_epoch()).count(); }

// The civil date and time of day of a whole second in UTC.
struct Civil {
  date::year_month_day ymd;
  date::weekday wd;
  int64_t secs_of_day;
};

// Flooring, not truncating, keeps secs_of_day within 0 to 86399 before 1970 too: t = -1 gives
// 1969-12-31 and 86399. The formatting and truncation below rely on that range.
Civil civil(int64_t t) {
  const date::sys_seconds tp{seconds{t}};
  const date::sys_days d = date::floor<date::days>(tp);
  return {date::year_month_day{d}, date::weekday{d}, (tp - d).count()};
}

template <typename Part>
std::optional<uint32_t> part_of(std::string_view text, Part part) {
  // Parts are those of the UTC instant, not of the written text: the year of
  // 2024-01-01T00:30:00+01:00 is 2023. Text without an offset gives no value.
  const auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return static_cast<uint32_t>(part(civil(t->seconds)));
}

// `v` must be below 100, or the first character would not be a digit.
void put2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::optional<Instant> parse_rfc3339(std::string_view s) {
  const auto d = read_date(s);
  // The shortest accepted form, with a bare Z, has 20 characters, so s[19] below can be read
  // without another check.
  if (!d || s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return std::nullopt;
  const auto tod = read_time(s, 11, true);
  if (!tod) return std::nullopt;
  size_t pos = 19;
  uint32_t nanos = 0;
  if (s[pos] == '.') {
    size_t n = 0;
    for (++pos; pos < s.size() && digit(s[pos]); ++pos, ++n) {
      // A tenth fraction digit refuses the text instead of being rounded away; nine digits fit in
      // uint32_t.
      if (n == 9) return std::nullopt;
      nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" is read as 25 with n = 2, and seven more tens
    // make 250000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: -05:30 gives -19800 seconds.
    offset = (s[pos] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the offset refuses the whole text.
  if (pos != s.size()) return std::nullopt;
  // The offset is subtracted because local time runs ahead of UTC by that much: 12:00:00+02:00
  // becomes 10:00:00 UTC.
  return Instant{epoch_of(*d) + *tod - offset, nanos};
}

std::optional<int64_t> parse_utc_date_time(std::string_view s) {
  const auto d = read_date(s);
  if (!d || s.size() < 11) return std::nullopt;
  std::optional<int64_t> tod;
  if (s[10] == 'T') {
    // The exact lengths keep trailing text out, as read_time does not look past its last digit.
    // Seconds may be missing only in the T form; the form with a space needs them.
    if (s.size() == 19) tod = read_time(s, 11, true);
    else if (s.size() == 16) tod = read_time(s, 11, false);
  } else if (s[10] == ' ' && s.size() == 19) {
    tod = read_time(s, 11, true);
  }
  if (!tod) return std::nullopt;
  return epoch_of(*d) + *tod;
}

std::optional<int64_t> parse_utc_date(std::string_view s) {
  const auto d = read_date(s);
  if (!d || s.size() != 10) return std::nullopt;
  return epoch_of(*d);
}

// Numbers are taken as epoch seconds and clamped to the int64_t range; strings are tried in three
// shapes, and other kinds give no value.
std::optional<int64_t> val_to_epoch(const json::Value& v) {
  if (v.is_i64()) return v.as_i64();
  if (v.is_u64()) {
    const uint64_t u = v.as_u64();
    return u < (uint64_t{1} << 63) ? static_cast<int64_t>(u) : INT64_MAX;
  }
  if (v.is_f64()) {
    const double d = v.as_f64_raw();
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, so the test catches every value too large for
    // the cast, whose result would be undefined. Fractions within range are cut toward zero: -1.5
    // becomes -1.
    if (d >= 9223372036854775807.0) return INT64_MAX;
    if (d <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  if (!v.is_string()) return std::nullopt;
  const std::string& s = v.as_string();
  // An instant with a fraction keeps only its whole seconds.
  if (auto t = parse_rfc3339(s)) return t->seconds;
  if (auto t = parse_utc_date_time(s)) return t;
  return parse_utc_date(s);
}

std::string format_rfc3339(Instant t) {
  const Civil c = civil(t.seconds);
  std::string out;
  // The longest form with a four-digit year is 19 characters of date and time, 10 of fraction and
  // 6 of offset.
  out.reserve(35);
  const int y = static_cast<int>(c.ymd.year());
  if (y < 0 || y > 9999) {
    // Only instants from numbers reach this far; keep the sign and width.
    out += std::to_string(y);
  } else {
    put2(out, static_cast<unsigned>(y / 100));
    put2(out, static_cast<unsigned>(y % 100));
  }
  out.push_back('-');
  put2(out, static_cast<unsigned>(c.ymd.month()));
  out.push_back('-');
  put2(out, static_cast<unsigned>(c.ymd.day()));
  out.push_back('T');
  put2(out, static_cast<unsigned>(c.secs_of_day / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(c.secs_of_day / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(c.secs_of_day % 60));
  if (t.nanos != 0) {
    uint32_t frac = t.nanos;
    int width = 9;
    // The fraction takes 3, 6 or 9 digits, the fewest of these that lose nothing: 250000000 is
    // written .250 and 120000 is written .000120.
    if (frac % 1000000 == 0) frac /= 1000000, width = 3;
    else if (frac % 1000 == 0) frac /= 1000, width = 6;
    char buf[9];
    // Filling from the right leaves leading zeros in place.
    for (int i = width - 1; i >= 0; --i, frac /= 10) buf[i] = static_cast<char>('0' + frac % 10);
    out.push_back('.');
    out.append(buf, static_cast<size_t>(width));
  }
  out += "+00:00";
  return out;
}

std::optional<uint32_t> day(std::string_view s) {
  return part_of(s, [](const Civil& c) { return static_cast<unsigned>(c.ymd.day()); });
}
std::optional<uint32_t> dow(std::string_view s) {
  // Counts from Sunday as 0 to Saturday as 6.
  return part_of(s, [](const Civil& c) { return c.wd.c_encoding(); });
}
std::optional<uint32_t> hour(std::string_view s) {
  return part_of(s, [](const Civil& c) { return c.secs_of_day / 3600; });
}
std::optional<uint32_t> year(std::string_view s) {
  return part_of(s, [](const Civil& c) { return static_cast<int>(c.ymd.year()); });
}
std::optional<uint32_t> month(std::string_view s) {
  return part_of(s, [](const Civil& c) { return static_cast<unsigned>(c.ymd.month()); });
}
std::optional<uint32_t> minute(std::string_view s) {
  return part_of(s, [](const Civil& c) { return c.secs_of_day / 60 % 60; });
}
std::optional<uint32_t> second(std::string_view s) {
  return part_of(s, [](const Civil& c) { return c.secs_of_day % 60; });
}
std::optional<uint32_t> quarter(std::string_view s) {
  // Zero-based months fall into groups of three: November gives (11 - 1) / 3 + 1 = 4.
  return part_of(s, [](const Civil& c) { return (static_cast<unsigned>(c.ymd.month()) - 1) / 3 + 1; });
}

namespace {
std::string lower_unit(std::string_view unit) {
  std::string u(unit);
  // Only ASCII capitals change; other bytes pass through.
  for (char& ch : u) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
  return u;
}
}  // namespace

// Lets a caller refuse a unit beforehand, since date_trunc reports no error for one it does not
// know. The two lists of names must stay in step.
bool date_trunc_unit_known(std::string_view unit) {
  const std::string u = lower_unit(unit);
  for (std::string_view k : {"year", "quarter", "month", "day", "hour", "minute", "second"})
    if (u == k) return true;
  return false;
}

// Boundaries are those of UTC. An unknown unit leaves the instant whole, nanoseconds included.
std::string date_trunc(std::string_view unit, Instant t) {
  const std::string u = lower_unit(unit);
  const Civil c = civil(t.seconds);
  const int64_t midnight = t.seconds - c.secs_of_day;
  const auto first_of = [&](unsigned m) {
    return epoch_of(date::sys_days{c.ymd.year() / date::month{m} / date::day{1}});
  };
  Instant out = t;
  if (u == "year") out = {first_of(1), 0};
  else if (u == "quarter") out = {first_of((static_cast<unsigned>(c.ymd.month()) - 1) / 3 * 3 + 1), 0};
  else if (u == "month") out = {first_of(static_cast<unsigned>(c.ymd.month())), 0};
  else if (u == "day") out = {midnight, 0};
  else if (u == "hour") out = {midnight + c.secs_of_day / 3600 * 3600, 0};
  else if (u == "minute") out = {midnight + c.secs_of_day / 60 * 60, 0};
  else if (u == "second") out = {t.seconds, 0};
  return format_rfc3339(out);
}

int64_t now_unix() {
  const auto s = std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 reads as 0.
  return s < 0 ? 0 : s;
}

std::string now_text() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Rounds down for negative counts too, so the remainder stays within 0 to 999999999 and fits the
  // unsigned field: ns = -1 gives second -1 and 999999999 nanoseconds.
  const int64_t secs = ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000);
  return format_rfc3339({secs, static_cast<uint32_t>(ns - secs * 1000000000)});
}

}  // namespace morvane::scalar
