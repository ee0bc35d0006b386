// Narrowing a double to a float without undefined behaviour.
#pragma once

#include <cmath>
#include <limits>

namespace morvane {

// The float nearest rounding gives: values beyond the float range become the
// largest float up to half a step past it and infinity further out (a plain
// conversion of such a value is undefined behaviour).
inline float narrow_to_f32(double d) {
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (std::fabs(d) > std::numeric_limits<float>::max()) {
    const float big = std::fabs(d) >= kOverflow ? std::numeric_limits<float>::infinity()
                                                : std::numeric_limits<float>::max();
    return std::signbit(d) ? -big : big;
  }
  return static_cast<float>(d);
}

}  // namespace morvane
