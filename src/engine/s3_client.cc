#include "engine/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/interrupt.h"
#include "engine/remote.h"

namespace morvane::engine::remote {

namespace {

// SHA-256 of the empty body: every request is a GET without one.
constexpr const char* kEmptyBodyHash =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Of an error answer (a status of 300 or more) only this much is kept: its
// code and message come first.
constexpr uint64_t kErrorBodyLimit = 65536;

// Where an answer's body goes, and how much of it may come: `limit` bytes of
// a 206 answer, `whole_limit` of any other success. The first bytes decide,
// by the status and the length the answer announces; a body that goes past
// its limit ends the transfer at once, so no server can make the caller hold
// more than it asked for.
struct Sink {
  CURL* handle = nullptr;
  std::string body;
  uint64_t limit = 0;
  uint64_t whole_limit = 0;
  bool started = false;
  bool error_answer = false;
  bool too_long = false;  // a success went past its limit
  bool cut = false;       // an error answer was cut at kErrorBodyLimit
  uint64_t allowed = 0;
};

size_t append_body(char* data, size_t size, size_t count, void* out) {
  auto* s = static_cast<Sink*>(out);
  const size_t n = size * count;
  if (!s->started) {
    s->started = true;
    long status = 0;
    curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
    s->error_answer = status < 200 || status >= 300;
    s->allowed = s->error_answer ? kErrorBodyLimit : status == 206 ? s->limit : s->whole_limit;
    curl_off_t announced = -1;
    curl_easy_getinfo(s->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (!s->error_answer && announced > 0 && static_cast<uint64_t>(announced) > s->allowed) {
      s->too_long = true;
      return 0;
    }
  }
  if (n > s->allowed - s->body.size()) {
    if (!s->error_answer) {
      s->too_long = true;
      return 0;
    }
    s->body.append(data, s->allowed - s->body.size());
    s->cut = true;
    return 0;
  }
  s->body.append(data, n);
  return n;
}

// A header's value as the answer gave it, or empty.
std::string header_value(CURL* h, const char* name) {
  curl_header* found = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &found) != CURLHE_OK || !found || !found->value) return {};
  return found->value;
}

// The total of a Content-Range value ("bytes 0-99/1234"), if it gives one.
std::optional<uint64_t> range_total(std::string_view value) {
  const size_t slash = value.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = value.substr(slash + 1);
  uint64_t total = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), total);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return total;
}

// The text between <Tag> and </Tag> in an S3 error document, if any.
std::string xml_text(const std::string& body, std::string_view tag) {
  std::string open = "<";
  open.append(tag).append(">");
  std::string close = "</";
  close.append(tag).append(">");
  size_t a = body.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  size_t b = body.find(close, a);
  if (b == std::string::npos || b - a > 512) return {};
  return body.substr(a, b - a);
}

std::string status_text(long status, const std::string& body) {
  std::string out = "HTTP status " + std::to_string(status);
  std::string code = xml_text(body, "Code");
  std::string message = xml_text(body, "Message");
  if (!code.empty()) out += ": " + code;
  if (!message.empty()) out += (code.empty() ? ": " : " (") + message + (code.empty() ? "" : ")");
  return out;
}

// What the progress callback of one request watches: its deadline, which
// grows with the size the answer turns out to have, and the caller's wish to
// stop. The callback cannot throw through curl, so it records why it ended
// the transfer.
struct Watch {
  std::chrono::steady_clock::time_point start;
  double timeout = 0;
  // The most the answer may hold: a larger size it announces earns no time.
  uint64_t limit = 0;
  bool timed_out = false;
  bool interrupted = false;
};

int watch_progress(void* data, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(data);
  const double size = static_cast<double>(
      std::min<uint64_t>(static_cast<uint64_t>(std::max<curl_off_t>(std::max<curl_off_t>(dltotal, dlnow), 0)),
                         w->limit));
  const double allowed = w->timeout * (1.0 + size / static_cast<double>(kTimeoutBytes));
  if (std::chrono::duration<double>(std::chrono::steady_clock::now() - w->start).count() > allowed) {
    w->timed_out = true;
    return 1;
  }
  try {
    check_interrupt();
  } catch (const Interrupted&) {
    w->interrupted = true;
    return 1;
  }
  return 0;
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

class S3Store final : public ObjectStore {
 public:
  S3Store(std::string base, std::string sigv4, std::string user, std::string secret, bool allow_http,
          double timeout)
      : base_(std::move(base)),
        sigv4_(std::move(sigv4)),
        user_(std::move(user)),
        secret_(std::move(secret)),
        protocols_(allow_http ? "https,http" : "https"),
        timeout_(timeout) {}

  GetResult get(Runtime& rt, std::string_view key, uint64_t limit) override {
    GetResult r = request(rt, key, nullptr, limit, limit, {});
    if (r.ok()) r.object_size = r.body.size();
    return r;
  }
  std::string location() const override { return base_; }

  GetResult get_range(Runtime& rt, std::string_view key, uint64_t start, uint64_t end,
                      const ObjectVersion& of) override {
    if (end <= start) return GetResult::success({});
    std::string range = std::to_string(start) + "-" + std::to_string(end - 1);
    const uint64_t want = end - start;
    // A server that ignores ranges sends the whole object, which is `of.size`
    // bytes long.
    GetResult r = request(rt, key, range.c_str(), want, of.size, of.etag);
    if (r.status == GetResult::Status::kChanged) return r;
    if (!of.etag.empty() && !r.etag.empty() && r.etag != of.etag) {
      return GetResult::failure(GetResult::Status::kChanged, "the object changed since it was first read (ETag " +
                                                                 of.etag + ", now " + r.etag + ")");
    }
    if (!r.ok()) return r;
    if (last_status_ == 200) {
      r.object_size = r.body.size();
    } else {
      r.object_size = range_total(header_value(static_cast<CURL*>(rt.handle()), "Content-Range"));
    }
    if (r.object_size && *r.object_size != of.size) {
      return GetResult::failure(GetResult::Status::kChanged,
                                "the object is " + std::to_string(*r.object_size) + " bytes long, not the " +
                                    std::to_string(of.size) + " bytes the manifest lists");
    }
    if (last_status_ == 200) {
      if (r.body.size() < end) return GetResult::failure(GetResult::Status::kBodyFailed, "short object");
      r.body = r.body.substr(start, want);
    }
    if (r.body.size() != want) {
      return GetResult::failure(GetResult::Status::kBodyFailed,
                                "expected " + std::to_string(want) + " bytes, got " + std::to_string(r.body.size()));
    }
    return r;
  }

 private:
  // One GET: `limit` bytes at most of a 206 answer, `whole_limit` of another
  // success; with `if_match`, only of the object of that entity tag (a 412
  // answer is kChanged).
  GetResult request(Runtime& rt, std::string_view key, const char* range, uint64_t limit, uint64_t whole_limit,
                    const std::string& if_match) {
    CURL* h = static_cast<CURL*>(rt.handle());
    curl_easy_reset(h);
    std::string url = base_ + encode_key_path(key);
    Sink sink;
    sink.handle = h;
    sink.limit = limit;
    sink.whole_limit = whole_limit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = curl_slist_append(nullptr, kEmptyBodyHash);
    if (!if_match.empty()) headers = curl_slist_append(headers, ("If-Match: " + if_match).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols_);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols_);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, user_.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, secret_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (range) curl_easy_setopt(h, CURLOPT_RANGE, range);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // A dead peer must not hang the caller, which holds the interpreter; nor
    // may a slow one, however steadily it sends: every request has a
    // deadline, and the caller may stop it (Ctrl-C) at any time.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
    Watch watch{std::chrono::steady_clock::now(), timeout_, std::max(limit, whole_limit)};
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &watch_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    const std::string etag = header_value(h, "ETag");
    curl_slist_free_all(headers);
    // The handle keeps pointers to these until its next reset.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    last_status_ = status;
    if (watch.interrupted) throw Interrupted();
    if (watch.timed_out) {
      return GetResult::failure(GetResult::Status::kRequestFailed,
                                "no complete answer within the timeout of " + seconds_text(timeout_) +
                                    " s (each 64 MiB of the answer adds as much again)");
    }
    if (sink.too_long) {
      return GetResult::failure(GetResult::Status::kBodyFailed,
                                "the answer is longer than the " + std::to_string(sink.allowed) + " bytes expected");
    }
    if (rc != CURLE_OK && !sink.cut) {
      std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      auto kind = status >= 200 && status < 300 ? GetResult::Status::kBodyFailed : GetResult::Status::kRequestFailed;
      return GetResult::failure(kind, std::move(text));
    }
    if (status == 404) {
      return GetResult::failure(GetResult::Status::kNotFound, "not found: " + status_text(status, sink.body));
    }
    if (status == 412 && !if_match.empty()) {
      return GetResult::failure(GetResult::Status::kChanged,
                                "the object changed since it was first read (ETag " + if_match + " no longer matches)");
    }
    if (status >= 300 || status < 200) {
      return GetResult::failure(GetResult::Status::kRequestFailed, status_text(status, sink.body));
    }
    GetResult r = GetResult::success(std::move(sink.body));
    r.etag = etag;
    return r;
  }

  std::string base_;
  std::string sigv4_;
  std::string user_;
  std::string secret_;
  const char* protocols_;
  double timeout_;
  long last_status_ = 0;
};

}  // namespace

bool valid_bucket_name(std::string_view b) {
  if (b.size() < 3 || b.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : b) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return alnum(b.front()) && alnum(b.back());
}

std::string encode_key_path(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size() + 8);
  for (unsigned char c : key) {
    if (unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

StoreHandle make_s3_store(std::string_view bucket, const S3Credentials& s) {
  if (!valid_bucket_name(bucket)) throw IoError("S3 init: invalid bucket name `" + std::string(bucket) + "`");
  std::string base;
  if (s.endpoint_url) {
    std::string_view ep = *s.endpoint_url;
    const bool https = ep.starts_with("https://");
    const bool http = ep.starts_with("http://");
    if (!https && !http) throw IoError("S3 init: endpoint `" + std::string(ep) + "` is not an http(s) URL");
    if (http && !s.allow_http) {
      throw IoError("S3 init: endpoint `" + std::string(ep) + "` uses plain HTTP, which needs allow_http");
    }
    while (ep.ends_with('/')) ep.remove_suffix(1);
    base = std::string(ep) + "/" + std::string(bucket) + "/";
  } else {
    base = "https://" + std::string(bucket) + (s.region.empty() ? ".s3" : ".s3." + s.region) + ".amazonaws.com/";
  }
  return std::make_shared<S3Store>(std::move(base), "aws:amz:" + s.region + ":s3", s.access_key_id,
                                   s.secret_access_key, s.allow_http, s.timeout_seconds);
}

}  // namespace morvane::engine::remote
