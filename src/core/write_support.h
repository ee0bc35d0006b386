// What the write paths of core and sql share: the clock that stamps the
// time fields, the checks of a payload against its declared table, and the
// walk over a payload's strings.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "schema/schema.h"

namespace morvane {

// Current UTC wall-clock time in whole milliseconds since the Unix epoch.
int64_t now_unix_ms();

// Schema validators run by the SQL paths before they write. On the first
// mismatch they return the text "field '{}': expected {}, got {}".
std::optional<std::string> validate_payload_against_schema(std::span<const schema::FieldDef> fields,
                                                           const json::Value& value);
std::optional<std::string> validate_updates_against_schema(
    std::span<const schema::FieldDef> fields,
    std::span<const std::pair<std::string, json::Value>> updates);

// Depth-first walk over a payload's strings: path -> (string, node id).
void extract_string_fields(const json::Value& value, const std::string& path,
                           std::map<std::string, std::vector<std::pair<std::string, uint64_t>>>& out,
                           uint64_t id);

}  // namespace morvane
