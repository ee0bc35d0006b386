// An in-memory object store for remote-mode tests: objects by key, a count
// of every request, and failures on demand.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/object_store.h"

namespace morvane::testing {

// Tests fill objects, fail and fail_ranges, then read whole_gets, keys and ranges to see what was
// requested. Both kinds of GET record the request before any check, so failed requests show up
// too.
class FakeStore final : public engine::remote::ObjectStore {
 public:
  using GetResult = engine::remote::GetResult;

  GetResult get(engine::remote::Runtime&, std::string_view key, uint64_t limit) override {
    ++whole_gets;
    keys.emplace_back(key);
    // An injected status wins over a stored object, so a key can fail while its bytes exist.
    if (auto f = fail.find(std::string(key)); f != fail.end()) return GetResult::failure(f->second, "injected");
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return GetResult::failure(GetResult::Status::kNotFound, "not found");
    if (it->second.size() > limit) return GetResult::failure(GetResult::Status::kBodyFailed, "too long");
    return answer(it->second, it->second);
  }

  GetResult get_range(engine::remote::Runtime&, std::string_view key, uint64_t start, uint64_t end,
                      const engine::remote::ObjectVersion& of) override {
    // Ranged reads record only their bounds; keys, whole_gets and the fail map play no part here.
    ranges.emplace_back(start, end);
    if (fail_ranges.contains(start)) return GetResult::failure(GetResult::Status::kRequestFailed, "injected");
    auto it = objects.find(std::string(key));
    if (it == objects.end()) return GetResult::failure(GetResult::Status::kNotFound, "not found");
    // A different size alone counts as a change, while the tag is compared only if the caller has
    // one.
    if ((!of.etag.empty() && of.etag != etag_of(it->second)) || of.size != it->second.size())
      return GetResult::failure(GetResult::Status::kChanged, "changed");
    // The end is exclusive: for a 10-byte object, 4 to 10 gives 6 bytes, 10 to 10 gives none and 4
    // to 11 fails.
    if (end > it->second.size() || start > end) return GetResult::failure(GetResult::Status::kBodyFailed, "range");
    return answer(it->second, it->second.substr(start, end - start));
  }

  // An entity tag that changes with the object's bytes.
  static std::string etag_of(const std::string& object) {
    return "\"" + std::to_string(std::hash<std::string>{}(object)) + "\"";
  }

  std::string location() const override { return "fake"; }

  std::map<std::string, std::string> objects;
  std::map<std::string, GetResult::Status> fail;
  std::set<uint64_t> fail_ranges;  // ranged GETs starting here fail
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::vector<std::string> keys;
  int whole_gets = 0;

 private:
  // The size reported is that of the whole object even when bytes holds just a range of it.
  static GetResult answer(const std::string& object, std::string bytes) {
    GetResult r = GetResult::success(std::move(bytes));
    r.etag = etag_of(object);
    r.object_size = object.size();
    return r;
  }
};

}  // namespace morvane::testing
