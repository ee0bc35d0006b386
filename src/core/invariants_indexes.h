// The part of CoreDB::check_invariants over the edges, vector stores,
// graphs, text, search and spatial indexes and the hash probes.
#pragma once

#include <optional>
#include <string>

namespace morvane {
class CoreDB;
}

namespace morvane::core {

// Describes the first of those structures that differs from what the nodes
// give; none when they all agree.
std::optional<std::string> check_index_invariants(const CoreDB& db);

}  // namespace morvane::core
