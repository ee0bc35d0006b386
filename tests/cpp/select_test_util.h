// Node-id helpers shared by the SELECT executor tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/seahash.h"

namespace morvane::query::testing {

using Ids = std::vector<uint64_t>;

inline uint64_t id(std::string_view slug) { return seahash(slug); }

// Keeps order and repeats, as expected lists are compared position by position.
inline Ids ids(std::initializer_list<std::string_view> slugs) {
  Ids out;
  for (auto s : slugs) out.push_back(id(s));
  return out;
}

// Works on its own copy, so the caller's list keeps its order; repeats stay in.
inline Ids sorted(Ids v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace morvane::query::testing
