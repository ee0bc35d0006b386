// The S3 client of remote mode: signed GETs over HTTPS (plain HTTP only when
// allowed) through libcurl.
//
// Requests carry an AWS Signature Version 4 for service "s3" and the
// settings' region, with "x-amz-content-sha256" set to the hash of the empty
// body (S3 refuses the signature without it). With a custom endpoint objects
// are addressed path-style (<endpoint>/<bucket>/<key>), otherwise
// virtual-hosted (https://<bucket>.s3.<region>.amazonaws.com/<key>). Every key
// segment is percent-encoded outside RFC 3986's unreserved characters and
// the path is sent as built, never normalised, so no key can reach outside
// its bucket.
//
// Every request must end within the settings' timeout, plus that much again
// for each 64 MiB its answer holds (the size it announces, or what has come
// so far, up to the most it may hold): a server that answers slowly, however
// steadily, fails the request rather than hold the caller, who waits with
// the interpreter lock held. The caller may also stop a request at any time
// (engine::Interrupted). No answer is held beyond the bound its request
// sets (ObjectStore); an error answer, beyond its first 64 KiB.
//
// A ranged GET of a known object version sends If-Match with its entity tag;
// a 412 answer, or a success under another tag or of another total size, is
// kChanged.
//
// Nothing comes from the environment: no proxy, no netrc, no credentials.
// Certificates are always verified. Redirects are not followed. 404 is "not
// found"; every other status of 300 or more is a failure.
#pragma once

#include <string>
#include <string_view>

#include "engine/object_store.h"

namespace morvane::engine::remote {

struct S3Credentials;

// The share of an answer's size that earns one more timeout.
inline constexpr double kTimeoutBytes = 64.0 * 1024 * 1024;

// Whether S3 accepts `bucket` as a bucket name: 3 to 63 of a-z, 0-9, "." and
// "-", beginning and ending with a letter or digit.
bool valid_bucket_name(std::string_view bucket);

// Builds the client of one bucket. Throws Error "S3 init: …" for a bucket
// name S3 would refuse or an endpoint that is not an https URL (or an http
// one with allow_http).
StoreHandle make_s3_store(std::string_view bucket, const S3Credentials& settings);

// A key with each segment percent-encoded for a request path.
std::string encode_key_path(std::string_view key);

}  // namespace morvane::engine::remote
