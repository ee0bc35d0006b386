// Python-free pieces of the binding: the value rules of statement parameters
// and the representations of result rows. The binding calls these; keeping
// them here lets the C++ tests pin them down without an interpreter.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace morvane::binding {

// The exact TypeError text of a parameter of no accepted kind.
inline constexpr const char* kBadParamText =
    "parameter must be str, int, float, bool, None, or list[float]";

// A float parameter: the number, or null when it is NaN or infinite.
json::Value param_from_double(double d);
// One item of a list parameter: rounded to the nearest 32-bit float and
// widened back; null when the result is not finite. Inline: a query vector
// has hundreds.
inline json::Value param_vector_item(double d) {
  const float f = static_cast<float>(d);
  if (!std::isfinite(f)) return json::Value();
  return json::Value(static_cast<double>(f));
}

// The quoted form of a text in a representation: double quotes around it,
// backslash escapes for quotes, backslashes, tab, CR, LF and NUL, and \u{hex}
// for other control, non-printable and combining characters.
std::string quote_text(std::string_view s);

// "Hit(slug=…, payload=…)": the payload cut to at most 80 bytes on a UTF-8
// character boundary.
std::string hit_repr(std::string_view slug, const std::optional<std::string>& payload);

// "EdgeHit(from=…, to=…, type=…)", each Some("…") or None.
std::string edge_hit_repr(const std::optional<std::string>& from, const std::optional<std::string>& to,
                          const std::optional<std::string>& edge_type);

}  // namespace morvane::binding
