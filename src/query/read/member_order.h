// Member order: the order a scan of a collection's members meets them in,
// which every road that lists ids some other way (an index seed, a graph
// label) gives its rows in.
#pragma once

#include <cstdint>
#include <vector>

#include "core/read_view.h"

namespace morvane::query {

// Puts ids of members of collection cid in member order; ids that are not
// members are dropped.
void in_member_order(const core::ReadView& db, uint64_t cid, std::vector<uint64_t>& ids);

}  // namespace morvane::query
