// The UUID texts that column defaults (DEFAULT UUIDV4(), UUIDV5(ns, name))
// put into inserted rows: lower-case hyphenated.
#pragma once

#include <string>
#include <string_view>

namespace morvane::sql {

std::string uuid_v4_text();
// A namespace text that is not a UUID stands for the DNS namespace
// (6ba7b810-9dad-11d1-80b4-00c04fd430c8).
std::string uuid_v5_text(std::string_view ns, std::string_view name);

}  // namespace morvane::sql
