// Remote mode's handle on one bucket and key prefix: the connection settings,
// URL parsing, whole-object reads and the manifest.
//
// Remote mode only reads: every access is a GET of a whole object or of a
// byte range; nothing is written, listed or deleted. The objects under a
// prefix are the files of a compacted database directory, byte for byte,
// plus "manifest.json" (engine/manifest.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/database.h"
#include "engine/manifest.h"
#include "engine/object_store.h"

namespace morvane::engine::remote {

inline constexpr double kDefaultTimeoutSeconds = 60.0;
// The most bytes read of an object whose size the manifest does not give
// ("manifest.json" itself included): no answer is held without a bound.
inline constexpr uint64_t kUnlistedObjectLimit = 64ull * 1024 * 1024;

// Connection settings, taken only from the caller (never the environment).
struct S3Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  std::optional<std::string> endpoint_url;
  bool allow_http = false;
  // Seconds one request may take, plus as many again per 64 MiB it fetches.
  double timeout_seconds = kDefaultTimeoutSeconds;

  static S3Credentials create(std::string_view access_key_id, std::string_view secret_access_key,
                              std::string_view region);
  // The settings with a custom endpoint (path-style addressing).
  static S3Credentials endpoint(S3Credentials settings, std::string_view url);
};

class RemoteSync {
 public:
  // "s3://<bucket>[/<prefix>]": the bucket runs to the first "/", the prefix
  // is the rest as written. Throws Error: "expected s3:// URL, got: …",
  // "S3 init: …" (a bucket S3 would refuse, a "." or ".." prefix segment,
  // an unusable endpoint), "curl init: …".
  static RemoteSync from_url(std::string_view url, const S3Credentials& settings);
  // A handle on any store. Throws Error "curl init: …".
  static RemoteSync from_store(StoreHandle store, std::string_view prefix);

  // The whole object `name` under the prefix: at most the size the manifest
  // lists for it, or kUnlistedObjectLimit bytes when it lists none. Throws
  // Error "fetching <name>: …" (not found included) or "reading <name>: …"
  // (an answer longer than that included).
  std::string fetch_file(std::string_view name);
  // Like fetch_file, but none when the object does not exist.
  std::optional<std::string> fetch_optional(std::string_view name);
  // None when the prefix holds no "manifest.json". Throws Error "checking
  // manifest: …", "reading manifest: …" or "parsing manifest: …". The sizes
  // it lists bound the later fetches.
  std::optional<manifest::Manifest> get_manifest();

  std::string prefix;
  StoreHandle store;
  Runtime runtime;
  std::optional<manifest::Manifest> listed;

 private:
  RemoteSync(std::string p, StoreHandle s, Runtime rt)
      : prefix(std::move(p)), store(std::move(s)), runtime(std::move(rt)) {}
};

// Opens a compacted database from the remote's prefix, read-only: no
// directory, no log, no lock; payloads come through a block cache bounded
// by `cache_budget_bytes` (RAM, or the spill directory
// "<cache_dir>/payloads"). Throws Error with the failure's text
// (engine/remote_open.cc).
Database open_remote(RemoteSync& remote, uint64_t cache_budget_bytes, const std::optional<std::string>& cache_dir);

}  // namespace morvane::engine::remote
