// Steps of the plan format that no statement compiles to: edge walks, leaves
// and roots, and set operations over sub-plans. A plan read back from the
// log or built by a test may hold them, so they run here; nothing chooses a
// road for them. Internal to the SELECT executor.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "core/read_view.h"
#include "query/plan/step.h"

namespace morvane::query {

template <typename T>
constexpr bool kWalkStep =
    std::is_same_v<T, Step::Forward> || std::is_same_v<T, Step::Backward> || std::is_same_v<T, Step::Hops> ||
    std::is_same_v<T, Step::HopsTyped> || std::is_same_v<T, Step::Leaves> || std::is_same_v<T, Step::Roots> ||
    std::is_same_v<T, Step::Intersect> || std::is_same_v<T, Step::Union> || std::is_same_v<T, Step::Subtract>;

// Replaces the candidate list with the step's answer; `step` is one of the
// kinds above.
void run_walk_step(const core::ReadView& db, const Step& step, std::vector<uint64_t>& list);

}  // namespace morvane::query
