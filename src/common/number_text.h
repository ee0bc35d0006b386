// Doubles as text: the shortest digits that read back to the same value.
#pragma once

#include <string>

namespace morvane {

// A double in debug form: shortest round-trip digits, "5.0" for integral
// values, exponent form ("1e16", "1e-5") when |x| >= 1e16 or < 1e-4.
std::string debug_number(double d);
// A double in plain display form: shortest round-trip digits, never an
// exponent, no forced fraction ("-1", "-2.5", "inf").
std::string display_number(double d);

}  // namespace morvane
