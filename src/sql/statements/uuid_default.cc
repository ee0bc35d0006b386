/*
 * Makes random or name-based UUIDs with libuuid and returns each as a 36-character string.
 */
#include "sql/statements/uuid_default.h"

#include <uuid/uuid.h>

namespace morvane::sql {

namespace {

std::string unparse(const uuid_t u) {
  char text[37];
  uuid_unparse_lower(u, text);
  return std::string(text, 36);
}

}  // namespace

std::string uuid_v4_text() {
  uuid_t u;
  uuid_generate_random(u);
  return unparse(u);
}

std::string uuid_v5_text(std::string_view ns, std::string_view name) {
  uuid_t space;
  // uuid_parse reads up to a terminating zero, which a string_view need not have; the copy
  // supplies one.
  const std::string ns_text(ns);
  if (ns_text.size() != 36 || uuid_parse(ns_text.c_str(), space) != 0) {
    uuid_parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8", space);
  }
  uuid_t u;
  uuid_generate_sha1(u, space, name.data(), name.size());
  return unparse(u);
}

}  // namespace morvane::sql
