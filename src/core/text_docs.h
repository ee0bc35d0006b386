// The documents a whole build of a field's text index reads (GIN and BM25):
// the string each node's stored record holds under the field, in node-map
// order. Shared by the builders and the invariant check, which compares an
// index kept by the writes with a build from these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane {
class CoreDB;
namespace core {

std::vector<std::pair<uint64_t, std::string>> all_text_docs(const CoreDB& db, std::string_view field);

}  // namespace core
}  // namespace morvane
