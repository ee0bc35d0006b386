/*
 * Turns a stored value into Unix seconds by trying readers in order. Values other than strings go
 * to the scalar reader; strings try the two scalar date parsers first, then ten-byte dates split
 * at their first two hyphens.
 */
#include "query/read/epoch.h"

#include <string>
#include <string_view>

#include "scalar/scalar.h"

namespace morvane::query {

namespace {

// Takes digits after at most one sign. It has no overflow check and relies on its caller passing
// parts of a ten-byte string.
std::optional<int64_t> parse_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') neg = s[0] == '-', i = 1;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

}  // namespace

std::optional<int64_t> field_as_epoch(const json::Value& v) {
  if (!v.is_string()) return scalar::val_to_epoch(v);
  const std::string& s = v.as_string();
  if (auto t = scalar::parse_rfc3339(s)) return t->seconds;
  if (auto t = scalar::parse_utc_date_time(s)) return t;
  // Unlike the scalar functions' reader, a day past the month's end rolls
  // over into the next month.
  if (s.size() != 10) return std::nullopt;
  const size_t d1 = s.find('-');
  if (d1 == std::string::npos) return std::nullopt;
  const size_t d2 = s.find('-', d1 + 1);
  if (d2 == std::string::npos) return std::nullopt;
  const auto y = parse_int(std::string_view(s).substr(0, d1));
  const auto m = parse_int(std::string_view(s).substr(d1 + 1, d2 - d1 - 1));
  const auto d = parse_int(std::string_view(s).substr(d2 + 1));
  if (!y || !m || !d) return std::nullopt;
  const int64_t Y = *y, M = *m, D = *d;
  const int64_t A = (M - 14) / 12;
  const int64_t J = (1461 * (Y + A + 4800)) / 4 + (367 * (M - 2 - 12 * A)) / 12 -
                    (3 * ((Y + A + 4900) / 100)) / 4 + D - 32075;
  // 2440588 days, the Julian day of 1970-01-01, come off here: 2024-02-30 gives J = 2460371, hence
  // 1709251200, the start of 2024-03-01.
  return J * 86400 - 210866803200;
}

}  // namespace morvane::query
