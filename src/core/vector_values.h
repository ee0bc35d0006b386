// Vectors as JSON values: the test that a value is one, and a stored vector
// as rows show it.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/json.h"

namespace morvane {

// Vector test of a JSON value: a non-empty array of numbers, each rounded to
// the nearest 32-bit float.
std::optional<std::vector<float>> value_as_f32_vec(const json::Value& v);
// A stored vector as rows show it: each component widened to a 64-bit
// number, a non-finite one as null.
json::Value vector_value(std::span<const float> v);

}  // namespace morvane
