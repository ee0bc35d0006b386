#include <uuid/uuid.h>

#include "scalar/scalar.h"

namespace morvane::scalar {
namespace {

std::string unparse(const uuid_t u) {
  char buf[37];
  uuid_unparse_lower(u, buf);
  return std::string(buf, 36);
}

}  // namespace

std::string uuid_v4() {
  uuid_t u;
  uuid_generate_random(u);
  return unparse(u);
}

std::string uuid_v5(std::string_view ns, std::string_view name) {
  static constexpr char kDns[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  uuid_t space;
  // uuid_parse reads a NUL-terminated text; a namespace holding a NUL byte is
  // no UUID.
  const std::string ns_text(ns);
  if (ns_text.find('\0') != std::string::npos || uuid_parse(ns_text.c_str(), space) != 0) {
    uuid_parse(kDns, space);
  }
  uuid_t out;
  uuid_generate_sha1(out, space, name.data(), name.size());
  return unparse(out);
}

}  // namespace morvane::scalar
