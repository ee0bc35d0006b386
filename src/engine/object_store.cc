/*
 * Manages the curl handle a Runtime owns and builds the keys of objects under a prefix. Creating a
 * Runtime first sets up libcurl once for the process.
 */
#include "engine/object_store.h"

#include <curl/curl.h>

#include <mutex>

#include "common/errors.h"

namespace morvane::engine::remote {

namespace {

CURLcode global_init() {
  // The result is kept with the flag: if the one initialisation fails, later calls do not retry
  // but return the same error.
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc;
}

}  // namespace

Runtime Runtime::create() {
  if (CURLcode rc = global_init(); rc != CURLE_OK) {
    throw IoError(std::string("curl init: ") + curl_easy_strerror(rc));
  }
  CURL* h = curl_easy_init();
  if (!h) throw IoError("curl init: cannot create a transfer handle");
  return Runtime(h);
}

// The source is left with a null handle, so only one of the two objects cleans it up.
Runtime::Runtime(Runtime&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
    handle_ = o.handle_;
    o.handle_ = nullptr;
  }
  return *this;
}

Runtime::~Runtime() {
  if (handle_) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string object_key(std::string_view prefix, std::string_view name) {
  std::string joined;
  if (!prefix.empty()) {
    joined.append(prefix);
    joined.push_back('/');
  }
  joined.append(name);
  std::string key;
  size_t pos = 0;
  while (pos <= joined.size()) {
    size_t slash = joined.find('/', pos);
    // The last segment ends at the end of the text; pos then becomes size + 1, which ends the
    // loop. Prefix "db/" and name "a" join to "db//a", whose empty segment is skipped, giving
    // "db/a".
    if (slash == std::string::npos) slash = joined.size();
    if (slash > pos) {
      if (!key.empty()) key.push_back('/');
      key.append(joined, pos, slash - pos);
    }
    pos = slash + 1;
  }
  return key;
}

}  // namespace morvane::engine::remote
