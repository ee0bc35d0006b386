// Path rows: the bindings of a pattern's variables for each enumerated path.
//
// A row binds the start variable (when named) to the start node's payload,
// each edge variable to an edge object ("_depth", "_path_keys" and, on
// request, the attributes of the edge a fixed hop took) and each needed
// destination variable to its node's payload (null when unreadable). Each
// distinct payload is read once per call, in storage order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/graph/filters.h"
#include "query/graph/paths.h"

namespace morvane {
class CoreDB;
}

namespace morvane::query {

// Destination variable -> the only members any item reads of it.
using VarFields = StrMap<std::vector<std::string>>;

// `needed` absent: every destination variable is bound. A variable in
// `partial` is bound to an object of the listed members only (members the
// node lacks are absent), which reads the same for member-by-member items;
// `preloaded` may hold such objects (with at least those members) already
// read, which are taken over.
std::vector<PathRow> build_path_rows_from_raw(const CoreDB& db, const RawPaths& paths, std::span<const HopSpec> hops,
                                              const std::optional<std::string>& start_var, bool edge_meta,
                                              const StrSet* needed, const VarFields* partial = nullptr,
                                              NodeValues* preloaded = nullptr);

// Enumeration followed by build_path_rows_from_raw (slugs kept, no edge
// attributes, every variable bound).
std::vector<PathRow> collect_paths(const CoreDB& db, std::span<const uint64_t> start_ids,
                                   std::span<const HopSpec> hops, const std::optional<std::string>& start_var,
                                   std::optional<size_t> limit, bool track);

// Payloads of the ids, read once each in storage order; unreadable ones are
// left out.
NodeValues load_payloads(const CoreDB& db, std::vector<uint64_t> ids);

}  // namespace morvane::query
