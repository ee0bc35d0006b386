// The object-store side of remote mode: whole and ranged GETs of objects in
// one bucket, through a client shared by the prefix handle and the block
// cache.
//
// Each request runs on a Runtime: one blocking transfer handle used by one
// caller at a time on the caller's own thread. The prefix handle and the
// block cache each own one, so the cache goes on after the handle is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::engine::remote {

// One blocking transfer handle (a curl easy handle), reused across requests
// so that connections are kept alive.
class Runtime {
 public:
  // Throws Error "curl init: …".
  static Runtime create();
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  ~Runtime();
  // The CURL* handle.
  void* handle() const { return handle_; }

 private:
  explicit Runtime(void* h) : handle_(h) {}
  void* handle_ = nullptr;
};

// The outcome of one GET.
struct GetResult {
  // kChanged: the answer is of another object than the one asked for (its
  // entity tag or its size differs).
  enum class Status : uint8_t { kOk, kNotFound, kRequestFailed, kBodyFailed, kChanged };
  Status status = Status::kRequestFailed;
  std::string body;   // the bytes, when kOk
  std::string error;  // the failure, otherwise (never holds a credential)
  // The object's entity tag as the answer gave it ("ETag"; empty without one).
  std::string etag;
  // The object's whole size, when the answer told it (the total of a ranged
  // answer's Content-Range, or the length of a whole one).
  std::optional<uint64_t> object_size;

  bool ok() const { return status == Status::kOk; }
  static GetResult success(std::string bytes) { return {Status::kOk, std::move(bytes), {}, {}, {}}; }
  static GetResult failure(Status s, std::string message) { return {s, {}, std::move(message), {}, {}}; }
};

// The object a ranged read must come from: its entity tag (any, when empty)
// and its size.
struct ObjectVersion {
  std::string etag;
  uint64_t size = 0;
};

// A bucket's objects, read only. Keys are "/"-separated paths without empty
// segments (object_key builds them). No answer is held beyond what was asked
// for: a longer one fails (kBodyFailed) as soon as it says or shows so.
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  // The whole object, which must be at most `limit` bytes long.
  virtual GetResult get(Runtime& rt, std::string_view key, uint64_t limit) = 0;
  // Bytes [start, end) of the object `of`; success only with exactly those
  // bytes of it. An answer of another version of the object (another tag, or
  // another size) is kChanged.
  virtual GetResult get_range(Runtime& rt, std::string_view key, uint64_t start, uint64_t end,
                              const ObjectVersion& of) = 0;
  // Names the bucket (endpoint included), so cached bytes can be tied to it.
  virtual std::string location() const = 0;
};

using StoreHandle = std::shared_ptr<ObjectStore>;

// The key of an object under a prefix: "<prefix>/<name>", or the name alone
// for an empty prefix, with empty segments dropped (so "db", "db/" and "//db"
// address the same objects).
std::string object_key(std::string_view prefix, std::string_view name);

}  // namespace morvane::engine::remote
