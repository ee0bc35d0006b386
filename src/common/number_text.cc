/*
 * Turns a double into text in two steps: the standard library's scientific form is split into bare
 * digits and a decimal exponent, then the digits are laid out again around the point. Both public
 * functions settle non-finite values and zero first, and add the sign themselves because the
 * digits come from the magnitude.
 */
#include "common/number_text.h"

#include <charconv>
#include <cmath>

namespace morvane {
namespace {

// Shortest round-trip digits of a finite, non-zero |d| and its decimal
// exponent: d = 0.D1D2… × 10^(exp+1), i.e. D1.D2… × 10^exp.
void shortest_digits(double d, std::string& digits, int& exp) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  // from_chars takes a minus but no plus, so the plus of "e+16" is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
}

// Plain positional form of D1D2… × 10^exp, without a forced fraction.
std::string positional(const std::string& digits, int exp) {
  std::string out;
  if (exp < 0) {
    // Digits "25" with exp -4 take three zeros: 0.00025.
    out = "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    out = digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // Digits "125" with exp 1 split after two: 12.5.
    out = digits.substr(0, static_cast<size_t>(exp) + 1);
    out += '.';
    out += digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

std::string non_finite(double d) {
  if (std::isnan(d)) return "NaN";
  return d < 0 ? "-inf" : "inf";
}

}  // namespace

std::string debug_number(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  // Zero is below 1e-4 and would otherwise come out as "0e0".
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
  std::string digits;
  int exp = 0;
  shortest_digits(d, digits, exp);
  std::string out = std::signbit(d) ? "-" : "";
  const double mag = std::fabs(d);
  if (mag >= 1e16 || mag < 1e-4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
    return out;
  }
  out += positional(digits, exp);
  // No point here means an integral value: "1200" becomes "1200.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string display_number(double d) {
  if (!std::isfinite(d)) return non_finite(d);
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  std::string digits;
  int exp = 0;
  shortest_digits(d, digits, exp);
  std::string out = std::signbit(d) ? "-" : "";
  out += positional(digits, exp);
  return out;
}

}  // namespace morvane
