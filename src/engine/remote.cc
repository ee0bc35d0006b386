#include "engine/remote.h"

#include "common/errors.h"
#include "engine/s3_client.h"

namespace morvane::engine::remote {

S3Credentials S3Credentials::create(std::string_view access_key_id, std::string_view secret_access_key,
                                    std::string_view region) {
  S3Credentials s;
  s.access_key_id = access_key_id;
  s.secret_access_key = secret_access_key;
  s.region = region;
  return s;
}

// Works on its own copy of the settings, so the caller's stay as they were.
S3Credentials S3Credentials::endpoint(S3Credentials settings, std::string_view url) {
  settings.endpoint_url = std::string(url);
  return settings;
}

RemoteSync RemoteSync::from_url(std::string_view url, const S3Credentials& settings) {
  if (!url.starts_with("s3://")) throw IoError("expected s3:// URL, got: " + std::string(url));
  std::string_view rest = url.substr(5);
  size_t slash = rest.find('/');
  std::string_view bucket = rest.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  StoreHandle store = make_s3_store(bucket, settings);
  // "." and ".." would be resolved by some layer between here and the
  // bucket, reaching objects outside the prefix (or another bucket).
  for (size_t pos = 0; pos <= prefix.size();) {
    // Only whole segments count: "a/../b" fails at position 2, while "a..b" passes. An empty
    // prefix makes one round with an empty segment, which is allowed.
    size_t end = prefix.find('/', pos);
    if (end == std::string_view::npos) end = prefix.size();
    std::string_view seg = prefix.substr(pos, end - pos);
    if (seg == "." || seg == "..") throw IoError("S3 init: invalid key prefix `" + std::string(prefix) + "`");
    pos = end + 1;
  }
  return from_store(std::move(store), prefix);
}

RemoteSync RemoteSync::from_store(StoreHandle store, std::string_view prefix) {
  return RemoteSync(std::string(prefix), std::move(store), Runtime::create());
}

namespace {

// Before a manifest has been read, every name gets the fixed limit.
uint64_t fetch_limit(const std::optional<manifest::Manifest>& listed, std::string_view name) {
  const manifest::Segment* seg = listed ? listed->find(name) : nullptr;
  return seg ? seg->size : kUnlistedObjectLimit;
}

}  // namespace

std::optional<std::string> RemoteSync::fetch_optional(std::string_view name) {
  GetResult r = store->get(runtime, object_key(prefix, name), fetch_limit(listed, name));
  switch (r.status) {
    case GetResult::Status::kOk: return std::move(r.body);
    case GetResult::Status::kNotFound: return std::nullopt;
    case GetResult::Status::kBodyFailed: throw IoError("reading " + std::string(name) + ": " + r.error);
    default: throw IoError("fetching " + std::string(name) + ": " + r.error);
  }
}

std::string RemoteSync::fetch_file(std::string_view name) {
  GetResult r = store->get(runtime, object_key(prefix, name), fetch_limit(listed, name));
  switch (r.status) {
    case GetResult::Status::kOk: return std::move(r.body);
    case GetResult::Status::kBodyFailed: throw IoError("reading " + std::string(name) + ": " + r.error);
    // A missing object ends here too, since the caller needs the file.
    default: throw IoError("fetching " + std::string(name) + ": " + r.error);
  }
}

std::optional<manifest::Manifest> RemoteSync::get_manifest() {
  GetResult r = store->get(runtime, object_key(prefix, "manifest.json"), kUnlistedObjectLimit);
  switch (r.status) {
    case GetResult::Status::kOk: break;
    case GetResult::Status::kNotFound: return std::nullopt;
    case GetResult::Status::kBodyFailed: throw IoError("reading manifest: " + r.error);
    default: throw IoError("checking manifest: " + r.error);
  }
  try {
    // Assigned only once parsing succeeds: a manifest that does not parse leaves the earlier one,
    // and its limits, in place.
    listed = manifest::read_manifest(r.body);
  } catch (const JsonError& e) {
    throw IoError(std::string("parsing manifest: ") + e.what());
  }
  return listed;
}

}  // namespace morvane::engine::remote
